import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import {
  bridgeCalls,
  bridgeLog,
  emit,
  launchChromium,
  meanDifference,
  openPage,
  overflowProblems,
  pixelsOf,
  release,
  screenshot,
  serveDist,
  setReply,
  type Launched,
  type Reply,
} from './harness';

const base = {
  status: 'ready',
  message: '遊戲已是最新版本',
  version: '2026.09.1',
  currentFile: 0,
  totalFiles: 0,
  completedBytes: 0,
  totalBytes: 0,
  ready: true,
  installed: true,
  updateAvailable: false,
  cancellable: false,
};

const records = {
  available: { ...base, status: 'available', message: '尚未安裝遊戲', version: undefined, ready: false, installed: false },
  update: { ...base, status: 'update', message: '有可用的遊戲更新', ready: false, updateAvailable: true },
  ready: base,
  downloading: {
    ...base,
    status: 'downloading',
    message: '正在下載與解壓遊戲內容',
    ready: false,
    cancellable: true,
    currentFile: 12,
    totalFiles: 80,
    completedBytes: Math.round(120.5 * 1048576),
    totalBytes: 286 * 1048576,
  },
  committing: {
    ...base,
    status: 'committing',
    message: 'Applying client update',
    ready: false,
    currentFile: 3,
    totalFiles: 9,
  },
  launching: { ...base, status: 'launching', message: '正在取得並解析遊戲伺服器位址' },
  error: {
    ...base,
    status: 'error',
    message: '啟動器作業失敗',
    ready: false,
    error: 'Get "https://updates.sorn-mmo.example/launcher/v1/manifest.json": dial tcp: lookup updates.sorn-mmo.example: no such host',
  },
  endpointError: {
    ...base,
    status: 'connect-endpoint-error',
    message: '無法取得或解析遊戲伺服器位址',
    error: '處理 ip.txt 失敗：ip.txt request failed',
  },
};

const settingsOnDisk = {
  resolution: '1920x1080',
  fullscreen: true,
  texture: 1,
  view: 1,
  detail: 0,
  distant: 1,
  shadow: 1,
  inactiveRender: false,
  antialiasing: true,
  anisotropic: false,
};

const notice = (n: number, pinned = false) => ({
  id: n.toString(16).padStart(16, '0'),
  date: `2026-09-${String(30 - n).padStart(2, '0')}`,
  title: `第 ${n} 則公告：伺服器維護與活動時間說明`,
  content: `維護時間為上午 6:00 至 10:00。\n期間無法登入遊戲。\n\n維護完成後將發放補償：${'獎勵'.repeat(n)}`,
  pinned,
});
const notices = (count: number, generation = 1) => ({
  generation,
  ok: true,
  items: Array.from({ length: count }, (_, i) => notice(i + 1, i === 0)),
});

const settled = (state: unknown, extra: Record<string, Reply> = {}): Record<string, Reply> => ({
  GetState: { value: state },
  GetSettings: { value: settingsOnDisk },
  GetNotices: { value: notices(3) },
  VCRuntimeInstalled: { value: true },
  ...extra,
});

const sizes = [
  { width: 960, height: 540 },
  { width: 1280, height: 720 },
  { width: 1920, height: 1080 },
];

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
// The shell may take hundreds of milliseconds to answer a file (the demo saw up to 800).
const pictureDelayMs = 800;
let slowServer: Awaited<ReturnType<typeof serveDist>>;
const opened: Launched[] = [];

beforeAll(async () => {
  [browser, server, slowServer] = await Promise.all([launchChromium(), serveDist(), serveDist({ pictureDelayMs })]);
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await slowServer?.close();
});

// Every test also proves that the page runs under the shell's policy without complaint.
afterEach(async () => {
  for (const { page, context, errors } of opened.splice(0)) {
    const violations = await page.evaluate(() => window.__bridge.violations);
    await context.close();
    expect(violations).toEqual([]);
    expect(errors).toEqual([]);
  }
});

async function open(replies: Record<string, Reply>, viewport = sizes[1], url = server.url): Promise<Page> {
  const launched = await openPage(browser, url, replies, viewport);
  opened.push(launched);
  return launched.page;
}

const mainButton = (page: Page) => page.locator('.main-button');
const dialog = (page: Page, name: string) => page.getByRole('dialog', { name });

const focusInDialog = (page: Page) => page.waitForFunction(() => document.activeElement?.closest('[role=dialog]'));

async function expectText(page: Page, selector: string, text: string) {
  await page.waitForFunction(
    ([s, t]) => document.querySelector(s)?.textContent === t,
    [selector, text] as const,
    { timeout: 10_000 },
  ).catch(async () => {
    expect(await page.locator(selector).textContent()).toBe(text);
  });
}

describe('start of the page', () => {
  test('listens first, starts the three loads without waiting, then reads the settings', async () => {
    const page = await open({
      GetState: 'hold',
      GetSettings: 'hold',
      GetNotices: 'hold',
      VCRuntimeInstalled: 'hold',
    });
    await page.waitForFunction(() => window.__bridge.log.length >= 5);
    expect(await bridgeLog(page)).toEqual([
      'on:launcher:state',
      'on:launcher:notices',
      'call:GetState',
      'call:GetNotices',
      'call:VCRuntimeInstalled',
    ]);

    // Before any record the page shows its own starting copy.
    await expectText(page, '.main-button__label', '安裝遊戲');
    await expectText(page, '.progress__text', '尚未安裝遊戲');
    expect(await page.locator('.notices__empty').textContent()).toBe('目前沒有公告');

    await release(page, 'GetState', { value: records.update });
    await release(page, 'GetSettings', { value: settingsOnDisk });
    await release(page, 'GetNotices', { value: notices(3) });
    await release(page, 'VCRuntimeInstalled', { value: true });
    await expectText(page, '.main-button__label', '更新遊戲');
    expect((await bridgeLog(page))[5]).toBe('call:GetSettings');
    await expect.poll(() => page.locator('.notice').count()).toBe(3);
    expect(await page.getByRole('dialog').count()).toBe(0);

    // Leaving the page removes both listeners. Preact runs effect clean-ups after the next
    // frame, so the removals are waited for, not expected at once.
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    await page.waitForFunction(() => Object.keys(window.__bridge.listeners).length === 0);
    const removals = (await bridgeLog(page)).filter((entry) => entry.startsWith('off:'));
    expect(removals.sort()).toEqual(['off:launcher:notices', 'off:launcher:state']);
  });

  test('failed loads: state and settings errors show below the button, notices say they are unavailable', async () => {
    const page = await open({
      GetState: { error: 'launcher state unavailable' },
      GetSettings: { error: 'open kelv.ini: permission denied' },
      GetNotices: { error: 'noti.json request failed' },
      VCRuntimeInstalled: { value: true },
    });
    await expectText(page, '.status-line', 'open kelv.ini: permission denied');
    await expectText(page, '.notices__status', '公告暫時無法載入');
    expect(await page.locator('.notices__empty').count()).toBe(0);
    expect(await page.locator('.pager').count()).toBe(0);
  });

  test('an install refused while the start-up check runs shows the refusal below the button', async () => {
    const page = await open(settled(undefined, { GetState: 'hold', InstallOrUpdate: { error: '已有啟動器作業正在執行' } }));
    await expectText(page, '.main-button__label', '安裝遊戲');
    await mainButton(page).click();
    await expectText(page, '.status-line', '已有啟動器作業正在執行');
    expect(await bridgeCalls(page, 'InstallOrUpdate')).toHaveLength(1);
    await screenshot(page, 'install-refused');
  });
});

describe('state records', () => {
  test('each record replaces the page copy; absent texts clear what an earlier record said', async () => {
    const page = await open(settled(records.ready));
    await expectText(page, '.main-button__label', '開始遊戲');

    await emit(page, 'launcher:state', records.downloading);
    await expectText(page, '.progress__text', '42%  |  120.5 / 286.0 MB');
    await expectText(page, '.main-button__label', '取消');
    expect(await mainButton(page).isEnabled()).toBe(true);
    await page.waitForFunction(() => {
      const fill = document.querySelector<HTMLElement>('.progress__fill')!;
      const bar = document.querySelector<HTMLElement>('.progress')!;
      const shown = fill.getBoundingClientRect().right - bar.getBoundingClientRect().left;
      return Math.abs(shown / bar.getBoundingClientRect().width - 0.42) < 0.01;
    });
    await mainButton(page).click();
    expect(await bridgeCalls(page, 'CancelOperation')).toHaveLength(1);

    await emit(page, 'launcher:state', records.committing);
    await expectText(page, '.progress__text', '33%  |  3 / 9 個檔案');
    await expectText(page, '.main-button__label', '正在套用更新');
    expect(await mainButton(page).isDisabled()).toBe(true);

    await emit(page, 'launcher:state', records.error);
    await expectText(page, '.status-line', records.error.error);
    await expectText(page, '.progress__text', '無法完成更新檢查');
    await expectText(page, '.main-button__label', '重新檢查');
    await mainButton(page).click();
    expect(await bridgeCalls(page, 'CheckForUpdates')).toHaveLength(1);

    await emit(page, 'launcher:state', { ...records.ready, warning: '清理舊版更新器失敗：access denied' });
    await expectText(page, '.status-line', '清理舊版更新器失敗：access denied');
    await emit(page, 'launcher:state', records.ready);
    await expectText(page, '.status-line', '');

    await emit(page, 'launcher:state', records.launching);
    await expectText(page, '.main-button__label', '正在取得並解析遊戲伺服器位址');
    expect(await mainButton(page).isDisabled()).toBe(true);
  });

  test('a long error keeps its place below the button; a click shows it whole, to select and copy', async () => {
    const error =
      '無法取得啟動器更新資訊：Get "https://updates.sorn-mmo.example/launcher/v1/self-update/manifest.json": ' +
      'Could not resolve host: updates.sorn-mmo.example (dial tcp: lookup updates.sorn-mmo.example on 127.0.0.53:53: no such host)';
    const page = await open(settled({ ...records.error, error }));
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await expectText(page, '.status-line', error);
    const line = page.locator('.status-line');
    const box = (await line.boundingBox())!;
    expect([Math.round(1280 - box.x - box.width), Math.round(720 - box.y - box.height)]).toEqual([42, 41]);

    await line.click();
    const panel = dialog(page, '完整訊息');
    await panel.waitFor();
    const text = panel.locator('.dialog__message');
    expect(await text.textContent()).toBe(error);
    expect(await text.evaluate((el) => getComputedStyle(el).userSelect)).toBe('text');
    for (const size of sizes) {
      await page.setViewportSize(size);
      await screenshot(page, 'message-panel');
      expect(await overflowProblems(page)).toEqual([]);
    }
    await panel.getByRole('button', { name: '複製' }).click();
    await expectText(page, '.dialog__note', '已複製');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(error);

    // A selection dragged across the text stays open; closing gives the focus back to the line.
    const textBox = (await text.boundingBox())!;
    await page.mouse.move(textBox.x + 4, textBox.y + 4);
    await page.mouse.down();
    await page.mouse.move(textBox.x + textBox.width - 4, textBox.y + textBox.height - 4);
    await page.mouse.up();
    expect(await page.evaluate(() => getSelection()?.toString().length ?? 0)).toBeGreaterThan(20);
    await panel.getByRole('button', { name: '關閉' }).click();
    await panel.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.closest('.status-line') !== null)).toBe(true);
    await line.click();
    await focusInDialog(page);
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
  });

  test('a thousand records in a burst: the last one is shown', async () => {
    const page = await open(settled(records.ready));
    await expectText(page, '.main-button__label', '開始遊戲');
    const listeners = await page.evaluate((record) => {
      let calls = 0;
      for (let i = 1; i <= 1000; i++) {
        calls += window.__bridge.emit('launcher:state', { ...record, currentFile: i, totalFiles: 1000, totalBytes: 0 });
      }
      return calls;
    }, records.committing);
    expect(listeners).toBe(1000);
    await expectText(page, '.progress__text', '100%  |  1000 / 1000 個檔案');
  });

  test('speed and time left appear once a download has run a few seconds', async () => {
    const page = await open(settled(records.ready));
    await expectText(page, '.main-button__label', '開始遊戲');
    // Time moves only when the test says so; the page's frames and timers follow it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const rateLine = page.locator('.rate-line');
    const total = 600 * 1048576;
    for (let second = 0; second <= 5; second++) {
      await emit(page, 'launcher:state', {
        ...records.downloading,
        completedBytes: second * 10 * 1048576,
        totalBytes: total,
      });
      await page.clock.runFor(1000);
      if (second === 1) expect(await rateLine.isHidden()).toBe(true);
    }
    // 10 MB a second with 550 MB left.
    expect(await rateLine.textContent()).toBe('下載速度 10.0 MB/s　剩餘時間 約 55 秒');
    expect(await page.locator('.progress__text').textContent()).toBe('8%  |  50.0 / 600.0 MB');
    await screenshot(page, 'downloading-speed');

    await emit(page, 'launcher:state', records.ready);
    await page.clock.runFor(1000);
    expect(await rateLine.isHidden()).toBe(true);
  });
});

describe('runtime prompt', () => {
  test('opens at start when the runtime is missing; only its button closes it and opens the download', async () => {
    const page = await open(settled(records.ready, { VCRuntimeInstalled: { value: false } }));
    const prompt = dialog(page, '需要安裝 Visual C++');
    await prompt.waitFor();
    expect(await prompt.locator('.dialog__eyebrow').textContent()).toBe('Sorn MMO 啟動器');
    expect(await prompt.locator('.dialog__text').allTextContents()).toEqual([
      '這台 Windows 還沒有遊戲需要的 Microsoft Visual C++ 2015–2022（x64）。沒有它，遊戲的 OpenSSL 與當機回報無法啟動。',
      '按「確認」會開啟微軟官方下載頁。請下載並安裝 X64 版本。',
    ]);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await screenshot(page, 'runtime-prompt');
      expect(await overflowProblems(page)).toEqual([]);
    }

    await page.keyboard.press('Escape');
    await page.mouse.click(5, 300);
    expect(await prompt.isVisible()).toBe(true);
    expect(await bridgeCalls(page, 'OpenVCRuntimeDownload')).toHaveLength(0);

    await prompt.getByRole('button', { name: '確認' }).click();
    await prompt.waitFor({ state: 'detached' });
    expect(await bridgeCalls(page, 'OpenVCRuntimeDownload')).toHaveLength(1);
  });

  test('the title bar stays usable above the prompt: it moves, minimises and closes the window', async () => {
    const page = await open(settled(records.ready, { VCRuntimeInstalled: { value: false } }));
    await dialog(page, '需要安裝 Visual C++').waitFor();
    await focusInDialog(page);
    for (const size of sizes) {
      await page.setViewportSize(size);
      // What the pointer meets at the brand, and the window buttons.
      const reached = await page.evaluate(() => {
        const at = (selector: string) => {
          const rect = document.querySelector(selector)!.getBoundingClientRect();
          const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
          const decides = hit?.closest('[data-window-drag],[data-window-no-drag]');
          return {
            drags: decides?.hasAttribute('data-window-drag') ?? false,
            button: hit?.closest('button')?.getAttribute('aria-label') ?? null,
            inert: hit?.closest('[inert]') !== null,
          };
        };
        return { brand: at('.brand'), minimise: at('[aria-label="最小化"]'), close: at('[aria-label="關閉"]') };
      });
      expect(reached, `${size.width}x${size.height}`).toEqual({
        brand: { drags: true, button: null, inert: false },
        minimise: { drags: false, button: '最小化', inert: false },
        close: { drags: false, button: '關閉', inert: false },
      });
      expect(await overflowProblems(page)).toEqual([]);
    }
    // The settings opener is not: nothing opens over the prompt.
    expect(await page.getByRole('button', { name: '遊戲設定' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: '最小化' }).click();
    await page.getByRole('button', { name: '關閉' }).click();
    expect((await bridgeLog(page)).slice(-2)).toEqual(['minimise', 'quit']);
    expect(await dialog(page, '需要安裝 Visual C++').isVisible()).toBe(true);
  });

  test('a launch click without the runtime opens the prompt and still launches', async () => {
    const page = await open(settled(records.ready));
    await expectText(page, '.main-button__label', '開始遊戲');
    await setReply(page, 'VCRuntimeInstalled', { value: false });
    await setReply(page, 'LaunchGame', { error: '已有啟動器作業正在執行' });
    await mainButton(page).click();
    await dialog(page, '需要安裝 Visual C++').waitFor();
    await expect.poll(() => bridgeCalls(page, 'LaunchGame')).toHaveLength(1);
    await expectText(page, '.status-line', '已有啟動器作業正在執行');
    expect((await bridgeLog(page)).slice(-2)).toEqual(['call:VCRuntimeInstalled', 'call:LaunchGame']);
  });

  test('a failed launch offers a retry that launches again', async () => {
    const page = await open(settled(records.endpointError));
    await expectText(page, '.main-button__label', '重試啟動');
    await expectText(page, '.progress__text', '無法取得或解析遊戲伺服器位址');
    await expectText(page, '.status-line', '處理 ip.txt 失敗：ip.txt request failed');
    await mainButton(page).click();
    await expect.poll(() => bridgeCalls(page, 'LaunchGame')).toHaveLength(1);
    expect(await dialog(page, '需要安裝 Visual C++').count()).toBe(0);
  });
});

describe('settings dialog', () => {
  const resolution = (page: Page) => dialog(page, '遊戲設定').getByLabel('解析度');

  async function openSettings(page: Page) {
    await page.getByRole('button', { name: '遊戲設定' }).click();
    await focusInDialog(page);
  }

  test('every way of closing goes back to the saved copy', async () => {
    const page = await open(settled(records.ready));
    await expectText(page, '.main-button__label', '開始遊戲');
    const closers: [string, (p: Page) => Promise<void>][] = [
      ['×', (p) => dialog(p, '遊戲設定').getByRole('button', { name: '關閉設定' }).click()],
      ['取消', (p) => dialog(p, '遊戲設定').getByRole('button', { name: '取消' }).click()],
      ['backdrop', (p) => p.mouse.click(4, 4)],
      ['Escape', async (p) => {
        await resolution(p).focus();
        await p.keyboard.press('Escape');
      }],
    ];
    for (const [how, close] of closers) {
      await openSettings(page);
      expect(await resolution(page).inputValue(), how).toBe('1920x1080');
      await resolution(page).selectOption('1280x720');
      await dialog(page, '遊戲設定').getByLabel('陰影').selectOption('0');
      await close(page);
      await dialog(page, '遊戲設定').waitFor({ state: 'detached' });
      await openSettings(page);
      expect(await resolution(page).inputValue(), how).toBe('1920x1080');
      expect(await dialog(page, '遊戲設定').getByLabel('陰影').inputValue(), how).toBe('1');
      await page.keyboard.press('Escape');
      await dialog(page, '遊戲設定').waitFor({ state: 'detached' });
    }
    expect(await bridgeCalls(page, 'SaveSettings')).toHaveLength(0);
  });

  test('a click that starts in the dialog and ends on the backdrop does not close it', async () => {
    const page = await open(settled(records.ready));
    await openSettings(page);
    const title = await dialog(page, '遊戲設定').locator('.dialog__title').boundingBox();
    await page.mouse.move(title!.x + 5, title!.y + 5);
    await page.mouse.down();
    await page.mouse.move(3, 3);
    await page.mouse.up();
    expect(await dialog(page, '遊戲設定').isVisible()).toBe(true);
  });

  test('saving sends the form, marks it saved and keeps it; a failure shows its text', async () => {
    const page = await open(settled(records.ready));
    await openSettings(page);
    const settings = dialog(page, '遊戲設定');
    await resolution(page).selectOption('2560x1440');
    await settings.getByLabel('全螢幕').uncheck();
    await settings.getByRole('button', { name: '儲存設定' }).click();
    await expectText(page, '.dialog__note', '已儲存');
    expect((await bridgeCalls(page, 'SaveSettings')).map((c) => c.args)).toEqual([
      [{ ...settingsOnDisk, resolution: '2560x1440', fullscreen: false }],
    ]);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await screenshot(page, 'settings-saved');
      expect(await overflowProblems(page)).toEqual([]);
    }
    await page.keyboard.press('Escape');
    await openSettings(page);
    expect(await resolution(page).inputValue()).toBe('2560x1440');

    await setReply(page, 'SaveSettings', { error: '請先安裝遊戲，再儲存設定' });
    await settings.getByRole('button', { name: '儲存設定' }).click();
    await expectText(page, '.dialog__note', '請先安裝遊戲，再儲存設定');
    await screenshot(page, 'settings-error');
    await page.keyboard.press('Escape');
    await openSettings(page);
    await expectText(page, '.dialog__note', '');
  });

  test('saving is off while busy or not installed', async () => {
    const page = await open(settled(records.available));
    await openSettings(page);
    const save = dialog(page, '遊戲設定').getByRole('button', { name: '儲存設定' });
    expect(await save.isDisabled()).toBe(true);
    await emit(page, 'launcher:state', records.ready);
    await expect.poll(() => save.isEnabled()).toBe(true);
    await emit(page, 'launcher:state', records.downloading);
    await expect.poll(() => save.isDisabled()).toBe(true);
  });
});

describe('repair', () => {
  test('offered only over an installed client at rest, and only after a confirmation', async () => {
    const page = await open(settled(records.available));
    const repair = page.getByRole('button', { name: '修復遊戲' });
    await expectText(page, '.main-button__label', '安裝遊戲');
    expect(await repair.isDisabled()).toBe(true);
    await emit(page, 'launcher:state', records.downloading);
    await expectText(page, '.main-button__label', '取消');
    expect(await repair.isDisabled()).toBe(true);
    await emit(page, 'launcher:state', records.ready);
    await expect.poll(() => repair.isEnabled()).toBe(true);

    await repair.click();
    const confirm = dialog(page, '修復遊戲');
    await confirm.waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await screenshot(page, 'repair-confirm');
      expect(await overflowProblems(page)).toEqual([]);
    }
    await confirm.getByRole('button', { name: '取消' }).click();
    await confirm.waitFor({ state: 'detached' });
    await repair.click();
    await focusInDialog(page);
    await page.keyboard.press('Escape');
    await confirm.waitFor({ state: 'detached' });
    expect(await bridgeCalls(page, 'RepairClient')).toHaveLength(0);

    await setReply(page, 'RepairClient', { error: '已有啟動器作業正在執行' });
    await repair.click();
    await confirm.getByRole('button', { name: '開始修復' }).click();
    await confirm.waitFor({ state: 'detached' });
    expect(await bridgeCalls(page, 'RepairClient')).toHaveLength(1);
    await expectText(page, '.status-line', '已有啟動器作業正在執行');
  });
});

describe('notices', () => {
  test('eleven notices: three pages, one entry on the last, detail keeps line breaks', async () => {
    const page = await open(settled(records.ready, { GetNotices: { value: notices(11, 4) } }));
    await expectText(page, '.pager__text', '第 1 / 3 頁');
    expect(await page.getByRole('button', { name: '上一頁' }).isDisabled()).toBe(true);
    expect(await page.locator('.notice .notice__pinned').count()).toBe(1);

    await page.getByRole('button', { name: '下一頁' }).click();
    await page.getByRole('button', { name: '下一頁' }).click();
    await expectText(page, '.pager__text', '第 3 / 3 頁');
    expect(await page.locator('.notice').count()).toBe(1);
    expect(await page.getByRole('button', { name: '下一頁' }).isDisabled()).toBe(true);

    await page.locator('.notice').click();
    const content = page.locator('.notice-detail__content');
    expect(await content.textContent()).toBe(notice(11).content);
    expect(await content.evaluate((el) => getComputedStyle(el).whiteSpace)).toBe('pre-wrap');
    await expectText(page, '.pager__text', '第 3 / 3 頁');
    for (const size of sizes) {
      await page.setViewportSize(size);
      await screenshot(page, 'notice-detail');
      expect(await overflowProblems(page)).toEqual([]);
    }

    // An older result is ignored; the same generation is applied again.
    await emit(page, 'launcher:notices', notices(2, 3));
    await expectText(page, '.pager__text', '第 3 / 3 頁');
    await emit(page, 'launcher:notices', notices(2, 4));
    await expectText(page, '.pager__text', '第 1 / 1 頁');
    expect(await page.locator('.notice-detail').count()).toBe(0);

    await emit(page, 'launcher:notices', { generation: 5, ok: false, error: 'noti.json is invalid', items: [] });
    await expectText(page, '.notices__status', '公告暫時無法載入');
    expect(await page.locator('.notice').count()).toBe(2);

    await setReply(page, 'GetNotices', { value: { generation: 6, ok: true, items: [] } });
    await page.getByRole('button', { name: '重新整理' }).click();
    await expectText(page, '.notices__empty', '目前沒有公告');
    expect(await page.locator('.pager').count()).toBe(0);
  });
});

describe('notices at the default window size', () => {
  test('a page of five notices fits the panel at 1280x720: nothing cut off, nothing scrolls', async () => {
    const page = await open(settled(records.ready, { GetNotices: { value: notices(7) } }));
    await expect.poll(() => page.locator('.notice').count()).toBe(5);
    const fit = await page.evaluate(() => {
      const body = document.querySelector('.notices__body')!;
      const bottom = body.getBoundingClientRect().bottom;
      return {
        scrolls: body.scrollHeight > body.clientHeight,
        cut: [...document.querySelectorAll('.notice')].filter((n) => n.getBoundingClientRect().bottom > bottom).length,
        previewLines: [...document.querySelectorAll('.notice__preview')].map((p) =>
          Math.round(p.getBoundingClientRect().height / parseFloat(getComputedStyle(p).lineHeight)),
        ),
      };
    });
    expect(fit).toEqual({ scrolls: false, cut: 0, previewLines: [2, 2, 2, 2, 2] });
    await screenshot(page, 'notices-five');
  });
});

describe('title bar', () => {
  test('the bar and brand move the window; its buttons do not and call the window', async () => {
    const page = await open(settled(records.ready));
    const marks = await page.evaluate(() => {
      const decides = (el: Element) => el.closest('[data-window-drag],[data-window-no-drag]');
      const drag = (selector: string) => decides(document.querySelector(selector)!)?.hasAttribute('data-window-drag') ?? false;
      return {
        bar: drag('.title-bar'),
        brand: drag('.brand'),
        buttons: [...document.querySelectorAll('.window-button')].map((b) => decides(b)!.hasAttribute('data-window-drag')),
        notices: drag('.notice, .notices'),
        main: drag('.main-button'),
      };
    });
    expect(marks).toEqual({ bar: true, brand: true, buttons: [false, false, false], notices: false, main: false });
    for (const name of ['最小化', '關閉']) {
      expect(await page.getByRole('button', { name }).getAttribute('title')).toBe(name);
    }
    await page.getByRole('button', { name: '最小化' }).click();
    await page.getByRole('button', { name: '關閉' }).click();
    expect((await bridgeLog(page)).slice(-2)).toEqual(['minimise', 'quit']);
  });
});

describe('main button', () => {
  test('each of the six pictures is there the moment its action first shows', async () => {
    const page = await open(settled(undefined, { GetState: 'hold' }), sizes[1], slowServer.url);
    // Without transitions and the sweep, a picture looks the same at once and later.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const steps: [string, unknown][] = [
      ['install', null],
      ['update', records.update],
      ['start', records.ready],
      ['cancel', records.downloading],
      ['applying', records.committing],
      ['retry', records.error],
    ];
    for (const [picture, record] of steps) {
      if (record) await emit(page, 'launcher:state', record);
      await page.waitForFunction(
        (p) => document.querySelector('.main-button-frame')?.classList.contains(`main-button-frame--${p}`),
        picture,
      );
      const box = (await mainButton(page).boundingBox())!;
      const atOnce = await pixelsOf(page, box);
      await page.waitForTimeout(pictureDelayMs + 400);
      expect(meanDifference(atOnce, await pixelsOf(page, box)), picture).toBeLessThan(3);
    }
  });

  // A launcher stays open for hours beside the game: at rest its page asks for no frame and
  // runs no animation, not even on the pictures it keeps hidden.
  test('at rest the page runs no animation and asks for no frame; only applying turns and sweeps', async () => {
    const page = await open(settled(records.available));
    await expectText(page, '.main-button__label', '安裝遊戲');
    await page.evaluate(() => {
      const w = window as unknown as { __frames: number };
      w.__frames = 0;
      const ask = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => {
        w.__frames++;
        return ask(callback);
      };
    });
    const running = () =>
      page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.playState === 'running')
          .map((a) => (a as CSSAnimation).animationName ?? 'transition')
          .sort(),
      );
    const frames = () => page.evaluate(() => (window as unknown as { __frames: number }).__frames);
    const steps: [string, unknown, string[]][] = [
      ['install', null, []],
      ['update', records.update, []],
      ['start', records.ready, []],
      ['retry', records.error, []],
      ['applying', records.committing, ['spin', 'sweep']],
      ['start again', records.ready, []],
    ];
    for (const [name, record, animations] of steps) {
      if (record) await emit(page, 'launcher:state', record);
      await expect.poll(running, { message: name }).toEqual(animations);
      if (animations.length > 0) continue;
      const before = await frames();
      await page.waitForTimeout(1000);
      expect([await running(), (await frames()) - before], name).toEqual([[], 0]);
    }
  });
});

describe('layout', () => {
  const shown: [string, unknown, string][] = [
    ['install', records.available, '安裝遊戲'],
    ['update', records.update, '更新遊戲'],
    ['start', records.ready, '開始遊戲'],
    ['cancel', records.downloading, '取消'],
    ['applying', records.committing, '正在套用更新'],
    ['retry', records.error, '重新檢查'],
    ['retry-launch', records.endpointError, '重試啟動'],
    ['launching', records.launching, records.launching.message],
  ];

  test('every main button at 960x540, 1280x720 and 1920x1080 stays inside the window', async () => {
    const page = await open(settled(records.ready, { GetNotices: { value: notices(7) } }), sizes[0]);
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const [name, record, label] of shown) {
        await emit(page, 'launcher:state', record);
        await expectText(page, '.main-button__label', label);
        // Let the bar's transition finish before the picture is taken.
        await page.waitForTimeout(250);
        await screenshot(page, `button-${name}`);
        expect(await overflowProblems(page), `${name} at ${size.width}x${size.height}`).toEqual([]);
      }
    }
    // The lit look under the pointer, and a download with a warning and the speed line together.
    await emit(page, 'launcher:state', records.update);
    await mainButton(page).hover();
    await page.waitForTimeout(400);
    await screenshot(page, 'button-update-hover');
    await page.mouse.move(5, 300);
    await emit(page, 'launcher:state', { ...records.downloading, warning: '清理舊版更新狀態失敗：access denied' });
    expect(await overflowProblems(page)).toEqual([]);
  });

  test('the narrow steps move the button closer to the edge and make it smaller', async () => {
    const page = await open(settled(records.ready), sizes[0]);
    const steps = [
      [1280, 210, 28],
      [1050, 190, 20],
      [960, 190, 20],
      [860, 180, 14],
    ];
    for (const [width, buttonWidth, right] of steps) {
      await page.setViewportSize({ width, height: Math.round((width * 9) / 16) });
      const box = (await mainButton(page).boundingBox())!;
      expect([Math.round(box.width), Math.round(width - box.x - box.width)], `at ${width}`).toEqual([buttonWidth, right]);
      expect(Math.round(box.height)).toBe(Math.round((buttonWidth * 226) / 644));
    }
  });
});
