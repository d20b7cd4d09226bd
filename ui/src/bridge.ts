// The object the shell injects before the page's script runs.
export interface SornBridge {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, fn: (payload: unknown) => void): void;
  off(event: string): void;
  minimise(): void;
  quit(): void;
}

declare global {
  interface Window {
    sorn?: SornBridge;
  }
}

// Opened outside the launcher window (a plain browser), the page still draws; its calls fail.
const missingBridge: SornBridge = {
  call: () => Promise.reject(new Error('launcher bridge is not available')),
  on: () => {},
  off: () => {},
  minimise: () => {},
  quit: () => {},
};

export const currentBridge = (): SornBridge => window.sorn ?? missingBridge;

export const errorText = (error: unknown): string => {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(error);
};
