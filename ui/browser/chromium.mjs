// Serves the built page the way the shell does (same files, same Content-Security-Policy) and
// starts Debian's Chromium for it. Shared by the browser tests and the page benchmark.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { chromium } from 'playwright-core';

export const contentSecurityPolicy =
  "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'";

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

/**
 * @param {string} dir the built page
 * @param {{ pictureDelayMs?: number }} [options] pictures answered this late, as a slow shell
 *   would answer them
 * @returns {Promise<{ url: string, close: () => Promise<void> }>}
 */
export async function serveDist(dir, options = {}) {
  const root = resolve(dir);
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://page').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      response.writeHead(403).end();
      return;
    }
    const answer = () => {
      try {
        const body = readFileSync(file);
        response.writeHead(200, {
          'Content-Type': types[/** @type {keyof typeof types} */ (extname(file))] ?? 'application/octet-stream',
          'Content-Security-Policy': contentSecurityPolicy,
          'Cache-Control': 'no-store',
        });
        response.end(body);
      } catch {
        response.writeHead(404).end();
      }
    };
    if (options.pictureDelayMs && extname(file) === '.svg') setTimeout(answer, options.pictureDelayMs);
    else answer();
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
  const address = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    url: `http://127.0.0.1:${address.port}/`,
    close: () => new Promise((done) => server.close(() => done(undefined))),
  };
}

// Without the networking switches Chromium keeps trying to reach Google's hosts, which this
// closed network refuses.
export function launchChromium() {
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

/**
 * Runs in the page before its own script, like the shell's injected bridge: records every call
 * and answers it from `replies` (a value, an error text, or "hold" until the test answers).
 * @param {Record<string, unknown>} replies
 */
export function installFakeBridge(replies) {
  /** @type {any} */
  const bridge = {
    log: [],
    calls: [],
    listeners: {},
    replies,
    held: [],
    violations: [],
    /** @param {string} event @param {unknown} payload */
    emit(event, payload) {
      const fns = bridge.listeners[event] ?? [];
      for (const fn of fns) fn(JSON.parse(JSON.stringify(payload)));
      return fns.length;
    },
  };
  /** @type {any} */ (window).__bridge = bridge;
  document.addEventListener('securitypolicyviolation', (event) => {
    bridge.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  /** @type {any} */ (window).sorn = {
    /** @param {string} name @param {unknown[]} args */
    call(name, ...args) {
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
    /** @param {string} event @param {(payload: unknown) => void} fn */
    on(event, fn) {
      bridge.log.push(`on:${event}`);
      (bridge.listeners[event] ??= []).push(fn);
    },
    /** @param {string} event */
    off(event) {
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
