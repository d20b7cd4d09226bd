import {
  defaultSettings,
  initialLauncherState,
  initialNoticeView,
  type LauncherSettings,
  type LauncherState,
  type NoticeView,
} from './model';

export interface SettingsDialog {
  open: boolean;
  form: LauncherSettings;
  saved: LauncherSettings;
  error: string;
  savedMark: boolean;
  saving: boolean;
}

export interface PageModel {
  state: LauncherState;
  actionError: string;
  runtimePromptOpen: boolean;
  repairConfirmOpen: boolean;
  // The text the message panel shows, null while it is closed.
  messagePanel: string | null;
  notices: NoticeView;
  settings: SettingsDialog;
}

export const initialPageModel: PageModel = {
  state: initialLauncherState,
  actionError: '',
  runtimePromptOpen: false,
  repairConfirmOpen: false,
  messagePanel: null,
  notices: initialNoticeView,
  settings: {
    open: false,
    form: defaultSettings,
    saved: defaultSettings,
    error: '',
    savedMark: false,
    saving: false,
  },
};

// Holds the page model outside the component tree so that events are applied the moment they
// arrive, whatever the drawing does.
export class Store {
  private current: PageModel;
  private readonly listeners = new Set<() => void>();

  constructor(model: PageModel = initialPageModel) {
    this.current = model;
  }

  get model(): PageModel {
    return this.current;
  }

  update(change: (model: PageModel) => PageModel): void {
    const next = change(this.current);
    if (next === this.current) return;
    this.current = next;
    for (const listener of this.listeners) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
