// The page's copy of what the backend reports, and the values the page derives from it.
// Everything here is pure so that the tables of cases can be tested without a browser.

export interface LauncherState {
  status: string;
  message: string;
  error: string;
  version: string;
  currentFile: number;
  totalFiles: number;
  completedBytes: number;
  totalBytes: number;
  ready: boolean;
  installed: boolean;
  updateAvailable: boolean;
  cancellable: boolean;
  warning: string;
}

export const initialLauncherState: LauncherState = {
  status: 'idle',
  message: '準備檢查更新',
  error: '',
  version: '',
  currentFile: 0,
  totalFiles: 0,
  completedBytes: 0,
  totalBytes: 0,
  ready: false,
  installed: false,
  updateAvailable: false,
  cancellable: false,
  warning: '',
};

export interface LauncherNotice {
  id: string;
  date: string;
  title: string;
  content: string;
  pinned: boolean;
}

export interface LauncherSettings {
  resolution: string;
  fullscreen: boolean;
  texture: number;
  view: number;
  detail: number;
  distant: number;
  shadow: number;
  inactiveRender: boolean;
  antialiasing: boolean;
  anisotropic: boolean;
}

export const defaultSettings: LauncherSettings = {
  resolution: '1600x900',
  fullscreen: false,
  texture: 1,
  view: 0,
  detail: 0,
  distant: 0,
  shadow: 0,
  inactiveRender: false,
  antialiasing: true,
  anisotropic: true,
};

export const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const textOrEmpty = (value: unknown): string => (typeof value === 'string' ? value : '');

// The backend leaves "error", "version" and "warning" out when they are empty, so a record
// without them clears what an earlier record said.
export function applyStateRecord(current: LauncherState, record: unknown): LauncherState {
  if (!isRecord(record)) return current;
  return {
    ...current,
    ...(record as Partial<LauncherState>),
    error: textOrEmpty(record.error),
    version: textOrEmpty(record.version),
    warning: textOrEmpty(record.warning),
  };
}

const busyStatuses = new Set([
  'self-update-checking',
  'self-update-downloading',
  'self-update-restarting',
  'checking',
  'scanning',
  'downloading',
  'verifying',
  'committing',
  'launching',
]);

export const isBusy = (state: LauncherState): boolean => busyStatuses.has(state.status);

const ratioPercent = (part: number, whole: number): number =>
  Math.max(0, Math.min(100, Math.round((part / whole) * 100)));

export function percentOf(state: LauncherState): number {
  if (state.totalBytes !== 0) return ratioPercent(state.completedBytes, state.totalBytes);
  if (state.totalFiles !== 0) return ratioPercent(state.currentFile, state.totalFiles);
  return 0;
}

export type Action = 'cancel' | 'applying' | 'retry-launch' | 'retry' | 'update' | 'start' | 'install';

export function actionOf(state: LauncherState): Action {
  const busy = isBusy(state);
  if (busy && state.cancellable) return 'cancel';
  if (busy) return 'applying';
  if (state.status === 'connect-endpoint-error') return 'retry-launch';
  if (state.status === 'error' || state.status === 'self-update-error') return 'retry';
  if (state.installed && state.updateAvailable) return 'update';
  if (state.installed) return 'start';
  return 'install';
}

export type Click = 'install' | 'check' | 'launch' | 'cancel' | 'none';
export type Picture = 'install' | 'update' | 'start' | 'cancel' | 'applying' | 'retry';

export interface MainButton {
  action: Action;
  picture: Picture;
  label: string;
  enabled: boolean;
  click: Click;
}

export function mainButtonOf(state: LauncherState): MainButton {
  const action = actionOf(state);
  switch (action) {
    case 'install':
      return { action, picture: 'install', label: '安裝遊戲', enabled: true, click: 'install' };
    case 'update':
      return { action, picture: 'update', label: '更新遊戲', enabled: true, click: 'install' };
    case 'start':
      return { action, picture: 'start', label: '開始遊戲', enabled: state.ready === true, click: 'launch' };
    case 'cancel':
      return { action, picture: 'cancel', label: '取消', enabled: true, click: 'cancel' };
    case 'applying': {
      const ownMessage = state.status === 'launching' || state.status === 'self-update-restarting';
      return {
        action,
        picture: 'applying',
        label: ownMessage ? state.message : '正在套用更新',
        enabled: false,
        click: 'none',
      };
    }
    case 'retry-launch':
      return { action, picture: 'retry', label: '重試啟動', enabled: true, click: 'launch' };
    case 'retry':
      return { action, picture: 'retry', label: '重新檢查', enabled: true, click: 'check' };
  }
}

const mib = (bytes: number): string => (bytes / 1048576).toFixed(1);

export function barTextOf(state: LauncherState): string {
  const percent = percentOf(state);
  if (isBusy(state)) {
    if (state.totalBytes !== 0) {
      return `${percent}%  |  ${mib(state.completedBytes)} / ${mib(state.totalBytes)} MB`;
    }
    if (state.totalFiles !== 0) {
      return `${percent}%  |  ${state.currentFile} / ${state.totalFiles} 個檔案`;
    }
    return state.message || '正在檢查更新';
  }
  if (state.status === 'connect-endpoint-error') return '無法取得或解析遊戲伺服器位址';
  if (state.status === 'error' || state.status === 'self-update-error') return '無法完成更新檢查';
  if (state.updateAvailable) return state.message || '有可用的遊戲更新';
  if (state.installed) return state.message || '遊戲已是最新版本';
  return '尚未安裝遊戲';
}

export const lineBelowButtonOf = (state: LauncherState, actionError: string): string =>
  state.error || actionError || state.warning || '';

// Repair reads every file again, so it is offered only over an installed client at rest.
export const canRepair = (state: LauncherState): boolean => state.installed && !isBusy(state);

export const canSaveSettings = (state: LauncherState): boolean => state.installed && !isBusy(state);

export const noticesPerPage = 5;

export const noticeUnavailable = '公告暫時無法載入';

export interface NoticeView {
  items: LauncherNotice[];
  page: number;
  status: string;
  lastGeneration: number;
  selected: string | null;
}

export const initialNoticeView: NoticeView = {
  items: [],
  page: 1,
  status: '',
  lastGeneration: 0,
  selected: null,
};

export const pageCountOf = (count: number): number => Math.max(1, Math.ceil(count / noticesPerPage));

export const noticesOnPage = (view: NoticeView): LauncherNotice[] =>
  view.items.slice((view.page - 1) * noticesPerPage, view.page * noticesPerPage);

// A result older than one already shown is dropped; one of the same generation (the answer
// to a page call that was also sent as an event) is applied again.
export function applyNoticeResult(view: NoticeView, result: unknown): NoticeView {
  const record = isRecord(result) ? result : {};
  const raw = Number(record.generation);
  const generation = Number.isFinite(raw) ? raw : 0;
  if (generation < view.lastGeneration) return view;
  if (record.ok !== true) return { ...view, lastGeneration: generation, status: noticeUnavailable };
  const items = Array.isArray(record.items) ? (record.items as LauncherNotice[]) : [];
  const selected = items.some((item) => item.id === view.selected) ? view.selected : null;
  return {
    items,
    page: Math.min(view.page, pageCountOf(items.length)),
    status: '',
    lastGeneration: generation,
    selected,
  };
}

export const noticeLoadFailed = (view: NoticeView): NoticeView => ({ ...view, status: noticeUnavailable });

export function turnNoticePage(view: NoticeView, page: number): NoticeView {
  const target = Math.max(1, Math.min(page, pageCountOf(view.items.length)));
  return { ...view, page: target, selected: null };
}
