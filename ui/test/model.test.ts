import { describe, expect, test } from 'vitest';
import {
  applyNoticeResult,
  applyStateRecord,
  barTextOf,
  canRepair,
  initialLauncherState,
  initialNoticeView,
  lineBelowButtonOf,
  mainButtonOf,
  noticesOnPage,
  pageCountOf,
  percentOf,
  turnNoticePage,
  type LauncherNotice,
  type LauncherState,
} from '../src/model';

const state = (change: Partial<LauncherState>): LauncherState => ({ ...initialLauncherState, ...change });
const installed = { installed: true, version: '1.0.0' };
const MiB = 1048576;

describe('main button', () => {
  const cases: [string, Partial<LauncherState>, string, string, string, boolean, string][] = [
    // name, state, action, picture, label, enabled, click
    ['before the first record', {}, 'install', 'install', '安裝遊戲', true, 'install'],
    ['no client', { status: 'available', message: '尚未安裝遊戲' }, 'install', 'install', '安裝遊戲', true, 'install'],
    ['update', { status: 'update', ...installed, updateAvailable: true }, 'update', 'update', '更新遊戲', true, 'install'],
    ['update blocked by a running game', { status: 'update-blocked', ...installed, updateAvailable: true }, 'update', 'update', '更新遊戲', true, 'install'],
    ['ready', { status: 'ready', ...installed, ready: true }, 'start', 'start', '開始遊戲', true, 'launch'],
    ['ready status but not startable', { status: 'ready', ...installed, ready: false }, 'start', 'start', '開始遊戲', false, 'launch'],
    ['cancellable check', { status: 'checking', cancellable: true }, 'cancel', 'cancel', '取消', true, 'cancel'],
    ['cancellable download over an installed client', { status: 'downloading', ...installed, updateAvailable: true, cancellable: true }, 'cancel', 'cancel', '取消', true, 'cancel'],
    ['committing', { status: 'committing', ...installed, message: 'Applying client update' }, 'applying', 'applying', '正在套用更新', false, 'none'],
    ['self-update check', { status: 'self-update-checking', message: '正在檢查啟動器更新' }, 'applying', 'applying', '正在套用更新', false, 'none'],
    ['launching', { status: 'launching', ...installed, ready: true, message: '正在啟動遊戲' }, 'applying', 'applying', '正在啟動遊戲', false, 'none'],
    ['self-update restart', { status: 'self-update-restarting', message: '正在重新啟動新版啟動器' }, 'applying', 'applying', '正在重新啟動新版啟動器', false, 'none'],
    ['failed launch', { status: 'connect-endpoint-error', ...installed, ready: true }, 'retry-launch', 'retry', '重試啟動', true, 'launch'],
    ['failed operation over an update', { status: 'error', ...installed, updateAvailable: true }, 'retry', 'retry', '重新檢查', true, 'check'],
    ['failed self-update', { status: 'self-update-error' }, 'retry', 'retry', '重新檢查', true, 'check'],
  ];
  test.each(cases)('%s', (_name, change, action, picture, label, enabled, click) => {
    expect(mainButtonOf(state(change))).toEqual({ action, picture, label, enabled, click });
  });
});

describe('progress bar', () => {
  const downloading = { status: 'downloading', message: '正在下載與解壓遊戲內容', cancellable: true };
  const cases: [string, Partial<LauncherState>, number, string][] = [
    ['bytes', { ...downloading, completedBytes: 120.5 * MiB, totalBytes: 286 * MiB, currentFile: 1, totalFiles: 9 }, 42, '42%  |  120.5 / 286.0 MB'],
    ['bytes, nothing yet', { ...downloading, totalBytes: 286 * MiB }, 0, '0%  |  0.0 / 286.0 MB'],
    ['bytes round half up', { ...downloading, completedBytes: 1, totalBytes: 8 }, 13, '13%  |  0.0 / 0.0 MB'],
    ['more bytes than announced', { ...downloading, completedBytes: 5 * MiB, totalBytes: 4 * MiB }, 100, '100%  |  5.0 / 4.0 MB'],
    ['files only', { status: 'committing', message: 'Applying client update', currentFile: 3, totalFiles: 9 }, 33, '33%  |  3 / 9 個檔案'],
    ['files, two thirds', { status: 'verifying', currentFile: 2, totalFiles: 3 }, 67, '67%  |  2 / 3 個檔案'],
    ['busy without totals', { status: 'checking', message: '正在檢查更新' }, 0, '正在檢查更新'],
    ['busy without a message', { status: 'launching', message: '' }, 0, '正在檢查更新'],
    ['failed launch', { status: 'connect-endpoint-error', ...installed, message: 'x' }, 0, '無法取得或解析遊戲伺服器位址'],
    ['failed operation', { status: 'error', ...installed, updateAvailable: true }, 0, '無法完成更新檢查'],
    ['failed self-update', { status: 'self-update-error' }, 0, '無法完成更新檢查'],
    ['update, message kept', { status: 'update-blocked', ...installed, updateAvailable: true, message: '已有遊戲執行中，請關閉所有遊戲後更新' }, 0, '已有遊戲執行中，請關閉所有遊戲後更新'],
    ['update, no message', { status: 'update', ...installed, updateAvailable: true, message: '' }, 0, '有可用的遊戲更新'],
    ['installed, message kept', { status: 'ready', ...installed, ready: true, message: '遊戲已啟動，可再次啟動遊戲' }, 0, '遊戲已啟動，可再次啟動遊戲'],
    ['installed, no message', { status: 'ready', ...installed, message: '' }, 0, '遊戲已是最新版本'],
    ['at rest with counters left over', { status: 'ready', ...installed, message: '遊戲已準備完成', currentFile: 4, totalFiles: 4 }, 100, '遊戲已準備完成'],
    ['not installed', { status: 'available', message: '別的訊息' }, 0, '尚未安裝遊戲'],
  ];
  test.each(cases)('%s', (_name, change, percent, text) => {
    expect([percentOf(state(change)), barTextOf(state(change))]).toEqual([percent, text]);
  });
});

test.each([
  ['state error first', { error: 'e', warning: 'w' }, 'a', 'e'],
  ['then the page call error', { warning: 'w' }, 'a', 'a'],
  ['then the warning', { warning: 'w' }, '', 'w'],
  ['else nothing', {}, '', ''],
] as [string, Partial<LauncherState>, string, string][])('line below the button: %s', (_name, change, actionError, line) => {
  expect(lineBelowButtonOf(state(change), actionError)).toBe(line);
});

test.each([
  ['installed and at rest', { status: 'ready', installed: true }, true],
  ['installed, update waiting', { status: 'update', installed: true, updateAvailable: true }, true],
  ['installed, failed', { status: 'error', installed: true }, true],
  ['not installed', { status: 'available' }, false],
  ['busy', { status: 'scanning', installed: true }, false],
] as [string, Partial<LauncherState>, boolean][])('repair offered: %s', (_name, change, offered) => {
  expect(canRepair(state(change))).toBe(offered);
});

describe('applying a state record', () => {
  test('keys replace the copy; absent error, version and warning become empty', () => {
    const before = state({ status: 'error', error: 'boom', version: '1.0', warning: 'careful', installed: true });
    const record = { status: 'checking', message: '正在檢查更新', installed: true, cancellable: true, totalFiles: 0 };
    expect(applyStateRecord(before, record)).toEqual({
      ...before,
      ...record,
      error: '',
      version: '',
      warning: '',
    });
  });

  test.each([null, 'text', 42, [1]])('a payload that is no record (%j) changes nothing', (payload) => {
    const before = state({ status: 'ready' });
    expect(applyStateRecord(before, payload)).toBe(before);
  });
});

describe('notices', () => {
  const item = (n: number): LauncherNotice => ({
    id: n.toString(16).padStart(16, '0'),
    date: '2026-09-01',
    title: `公告 ${n}`,
    content: '',
    pinned: false,
  });
  const items = (count: number) => Array.from({ length: count }, (_, i) => item(i + 1));
  const accepted = (generation: number, count: number) => ({ generation, ok: true, items: items(count) });

  test('generations: lower ignored, equal applied again, missing counts as 0', () => {
    let view = applyNoticeResult(initialNoticeView, accepted(3, 2));
    expect([view.lastGeneration, view.items.length]).toEqual([3, 2]);
    expect(applyNoticeResult(view, accepted(2, 5))).toBe(view);
    expect(applyNoticeResult(view, { ok: true, items: items(5) })).toBe(view);
    view = applyNoticeResult(view, accepted(3, 4));
    expect(view.items).toHaveLength(4);
    expect(applyNoticeResult(initialNoticeView, { ok: true, items: items(1) }).items).toHaveLength(1);
  });

  test('a failed result keeps the list and says the notices are unavailable; a good one clears it', () => {
    const shown = applyNoticeResult(initialNoticeView, accepted(1, 3));
    const failed = applyNoticeResult(shown, { generation: 2, ok: false, error: 'noti.json is invalid', items: [] });
    expect([failed.status, failed.items, failed.lastGeneration]).toEqual(['公告暫時無法載入', shown.items, 2]);
    const again = applyNoticeResult(failed, { generation: 3, ok: true, items: 'not a list' });
    expect([again.status, again.items]).toEqual(['', []]);
  });

  test('eleven notices make three pages with one on the last; none still counts as one page', () => {
    expect([0, 1, 5, 6, 10, 11].map(pageCountOf)).toEqual([1, 1, 1, 2, 2, 3]);
    const view = turnNoticePage(applyNoticeResult(initialNoticeView, accepted(1, 11)), 3);
    expect(noticesOnPage(view).map((n) => n.title)).toEqual(['公告 11']);
    expect(turnNoticePage(view, 9).page).toBe(3);
    expect(turnNoticePage(view, 0).page).toBe(1);
  });

  test('a shorter list moves to its last page and drops a selection it no longer holds', () => {
    const onPage3 = { ...turnNoticePage(applyNoticeResult(initialNoticeView, accepted(1, 11)), 3), selected: item(11).id };
    const shorter = applyNoticeResult(onPage3, accepted(2, 6));
    expect([shorter.page, shorter.selected]).toEqual([2, null]);
    const kept = applyNoticeResult({ ...shorter, selected: item(6).id }, accepted(3, 6));
    expect([kept.page, kept.selected]).toEqual([2, item(6).id]);
  });

  test('turning the page selects none', () => {
    const view = { ...applyNoticeResult(initialNoticeView, accepted(1, 11)), selected: item(1).id };
    expect(turnNoticePage(view, 2)).toMatchObject({ page: 2, selected: null });
  });
});
