// Drives the built page in Chromium against a fake bridge that records calls and emits events.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { inflateSync } from 'node:zlib';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { installFakeBridge, launchChromium as launch, serveDist as serve } from './chromium.mjs';

export const distDir = resolve(process.env.SORN_UI_DIST ?? join(import.meta.dirname, '..', 'dist'));
export const screenshotDir = resolve(process.env.SORN_UI_SCREENSHOTS ?? join(tmpdir(), 'sorn-ui-screenshots'));

export const serveDist = (options: { pictureDelayMs?: number } = {}) => serve(distDir, options);
export const launchChromium = (): Promise<Browser> => launch();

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
      ['.rate-line', '.status-line'],
      ['.repair-button', '.status-line'],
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

export interface Picture {
  width: number;
  height: number;
  rgba: Uint8Array;
}

// The 8-bit RGB and RGBA PNG files that Chromium's screenshots are, as RGBA pixels.
export function decodePng(png: Buffer): Picture {
  let width = 0;
  let height = 0;
  let channels = 0;
  const data: Buffer[] = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) throw new Error('unexpected PNG format');
      channels = colour === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? rows[y * stride + x - channels] : 0;
      const up = y > 0 ? rows[(y - 1) * stride + x] : 0;
      const upLeft = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = a <= b && a <= c ? left : b <= c ? up : upLeft;
      }
      rows[y * stride + x] = (line[x] + predicted) & 0xff;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    for (let c = 0; c < channels; c++) rgba[i * 4 + c] = rows[i * channels + c];
    if (channels === 3) rgba[i * 4 + 3] = 255;
  }
  return { width, height, rgba };
}

// What the window shows in a rectangle of the page, as pixels.
export async function pixelsOf(page: Page, clip: { x: number; y: number; width: number; height: number }): Promise<Picture> {
  return decodePng(await page.screenshot({ clip }));
}

// The mean difference of two pictures of one size, per colour channel (0 to 255).
export function meanDifference(a: Picture, b: Picture): number {
  if (a.width !== b.width || a.height !== b.height) throw new Error('pictures of different sizes');
  let sum = 0;
  for (let i = 0; i < a.rgba.length; i += 4) {
    for (let c = 0; c < 3; c++) sum += Math.abs(a.rgba[i + c] - b.rgba[i + c]);
  }
  return sum / ((a.rgba.length / 4) * 3);
}
