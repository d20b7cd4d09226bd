// Serves the built page the way the shell does (same files, same Content-Security-Policy) and
// drives it in Debian's Chromium with a fake bridge that records calls and emits events.
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

export const distDir = resolve(process.env.SORN_UI_DIST ?? join(import.meta.dirname, '..', 'dist'));
export const screenshotDir = resolve(process.env.SORN_UI_SCREENSHOTS ?? join(tmpdir(), 'sorn-ui-screenshots'));

export const contentSecurityPolicy =
  "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'";

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

export async function serveDist(): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://page').pathname);
    const file = normalize(join(distDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(distDir + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      response.writeHead(200, {
        'Content-Type': types[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': contentSecurityPolicy,
        'Cache-Control': 'no-store',
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.SORN_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--font-render-hinting=none',
    ],
  });
}

// A call's answer: a value, an error with this text, or held until the test releases it.
export type Reply = { value: unknown } | { error: string } | 'hold';

export interface BridgeCall {
  name: string;
  args: unknown[];
}

declare global {
  interface Window {
    __bridge: {
      log: string[];
      calls: BridgeCall[];
      listeners: Record<string, ((payload: unknown) => void)[]>;
      replies: Record<string, Reply>;
      held: { name: string; resolve: (value: unknown) => void; reject: (error: Error) => void }[];
      violations: string[];
      emit(event: string, payload: unknown): number;
    };
  }
}

// Runs in the page before its own script, like the shell's injected bridge.
function installFakeBridge(replies: Record<string, Reply>) {
  const bridge: Window['__bridge'] = {
    log: [],
    calls: [],
    listeners: {},
    replies,
    held: [],
    violations: [],
    emit(event, payload) {
      const fns = bridge.listeners[event] ?? [];
      for (const fn of fns) fn(JSON.parse(JSON.stringify(payload)));
      return fns.length;
    },
  };
  window.__bridge = bridge;
  document.addEventListener('securitypolicyviolation', (event) => {
    bridge.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.sorn = {
    call(name: string, ...args: unknown[]) {
      bridge.log.push(`call:${name}`);
      bridge.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const reply = bridge.replies[name] ?? { value: null };
      if (reply === 'hold') {
        return new Promise((resolve, reject) => bridge.held.push({ name, resolve, reject }));
      }
      if ('error' in reply) return Promise.reject(new Error(reply.error));
      // Like the backend, a saved form is what the next read gives.
      if (name === 'SaveSettings') bridge.replies.GetSettings = { value: args[0] };
      return Promise.resolve(JSON.parse(JSON.stringify(reply.value ?? null)));
    },
    on(event: string, fn: (payload: unknown) => void) {
      bridge.log.push(`on:${event}`);
      (bridge.listeners[event] ??= []).push(fn);
    },
    off(event: string) {
      bridge.log.push(`off:${event}`);
      delete bridge.listeners[event];
    },
    minimise() {
      bridge.log.push('minimise');
    },
    quit() {
      bridge.log.push('quit');
    },
  };
}

export interface Launched {
  context: BrowserContext;
  page: Page;
  errors: string[];
}

export async function openPage(
  browser: Browser,
  url: string,
  replies: Record<string, Reply>,
  viewport = { width: 1280, height: 720 },
): Promise<Launched> {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, locale: 'zh-TW' });
  await context.addInitScript(installFakeBridge, replies);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.goto(url);
  return { context, page, errors };
}

export const bridgeLog = (page: Page) => page.evaluate(() => window.__bridge.log);
export const bridgeCalls = (page: Page, name: string) =>
  page.evaluate((n) => window.__bridge.calls.filter((call) => call.name === n), name);
export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => window.__bridge.emit(e as string, p), [event, payload] as const);
export const setReply = (page: Page, name: string, reply: Reply) =>
  page.evaluate(([n, r]) => void (window.__bridge.replies[n as string] = r as Reply), [name, reply] as const);

// Answers the oldest held call of that name.
export async function release(page: Page, name: string, reply: { value: unknown } | { error: string }) {
  await page.waitForFunction((n) => window.__bridge.held.some((h) => h.name === n), name);
  await page.evaluate(
    ([n, r]) => {
      const index = window.__bridge.held.findIndex((h) => h.name === n);
      const [held] = window.__bridge.held.splice(index, 1);
      const answer = r as { value: unknown } | { error: string };
      if ('error' in answer) held.reject(new Error(answer.error));
      else held.resolve(JSON.parse(JSON.stringify(answer.value ?? null)));
    },
    [name, reply] as const,
  );
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  const { width, height } = page.viewportSize()!;
  await page.screenshot({ path: join(screenshotDir, `${name}-${width}x${height}.png`) });
}

// Everything the page draws must lie inside the window: no scroll bars, nothing cut off. Text
// clipped on purpose (ellipsis, scrolling lists) is inside a box that is itself checked.
export async function overflowProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const problems: string[] = [];
    const width = window.innerWidth;
    const height = window.innerHeight;
    const root = document.documentElement;
    if (root.scrollWidth > width || root.scrollHeight > height) {
      problems.push(`document ${root.scrollWidth}x${root.scrollHeight} in ${width}x${height}`);
    }
    const boxes = document.querySelectorAll(
      '.title-bar, .brand, .window-buttons, .notices, .main-button, .status-line, .rate-line, .repair-button, .progress, .dialog',
    );
    for (const box of boxes) {
      const rect = box.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) continue;
      if (rect.left < 0 || rect.top < 0 || rect.right > width + 0.5 || rect.bottom > height + 0.5) {
        problems.push(`${box.className} at ${Math.round(rect.left)},${Math.round(rect.top)}-${Math.round(rect.right)},${Math.round(rect.bottom)}`);
      }
    }
    const overlaps = (a: DOMRect, b: DOMRect) =>
      a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const pairs: [string, string][] = [
      ['.notices', '.main-button'],
      ['.notices', '.status-line'],
      ['.notices', '.repair-button'],
      ['.notices', '.title-bar'],
      ['.main-button', '.progress'],
      ['.repair-button', '.main-button'],
      ['.status-line', '.progress'],
      ['.rate-line', '.progress'],
    ];
    for (const [a, b] of pairs) {
      const first = document.querySelector(a);
      const second = document.querySelector(b);
      if (!first || !second) continue;
      const r1 = first.getBoundingClientRect();
      const r2 = second.getBoundingClientRect();
      if (r1.width && r2.width && r1.height && r2.height && overlaps(r1, r2)) problems.push(`${a} overlaps ${b}`);
    }
    for (const dialog of document.querySelectorAll('.dialog')) {
      if (dialog.scrollHeight > dialog.clientHeight + 1) problems.push('a dialog scrolls');
    }
    return problems;
  });
}
