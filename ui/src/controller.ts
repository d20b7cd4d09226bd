// What the page does with the bridge: the start sequence, the clicks and the dialogs.
import { errorText, type SornBridge } from './bridge';
import {
  applyNoticeResult,
  isRecord,
  applyStateRecord,
  canRepair,
  canSaveSettings,
  defaultSettings,
  noticeLoadFailed,
  turnNoticePage,
  type Click,
  type LauncherSettings,
} from './model';
import type { PageModel, Store } from './store';
import { rateLineOf, TransferRate } from './transfer-rate';

export const stateEvent = 'launcher:state';
export const noticesEvent = 'launcher:notices';

const sameSettings = (a: LauncherSettings, b: LauncherSettings): boolean =>
  (Object.keys(defaultSettings) as (keyof LauncherSettings)[]).every((key) => a[key] === b[key]);

export class Controller {
  private readonly rate = new TransferRate();
  private stateEvents = 0;

  constructor(
    private readonly bridge: SornBridge,
    private readonly store: Store,
    private readonly now: () => number = () => performance.now(),
  ) {}

  private get model(): PageModel {
    return this.store.model;
  }

  private update(change: (model: PageModel) => PageModel): void {
    this.store.update(change);
  }

  private setActionError(text: string): void {
    this.update((m) => ({ ...m, actionError: text }));
  }

  // Listeners first so that no event sent while the loads run is missed; the loads overlap.
  start(): () => void {
    this.bridge.on(stateEvent, (record) => {
      this.stateEvents += 1;
      this.applyState(record);
    });
    this.bridge.on(noticesEvent, (result) => this.applyNotices(result));
    void this.loadState();
    void this.loadNotices();
    void this.checkRuntimeAtStart();
    return () => {
      this.bridge.off(stateEvent);
      this.bridge.off(noticesEvent);
    };
  }

  applyState(record: unknown): void {
    this.update((m) => ({
      ...m,
      state: applyStateRecord(m.state, record),
    }));
    this.rate.observe(this.now(), this.model.state);
  }

  // Speed and time left of a running download, or an empty text while there is nothing to say.
  rateLine(): string {
    return rateLineOf(this.rate.estimate(this.now()));
  }

  applyNotices(result: unknown): void {
    this.update((m) => ({ ...m, notices: applyNoticeResult(m.notices, result) }));
  }

  // The reply is read before it travels back, so a state event that arrives while the call runs
  // may be newer than the reply; every change sends the whole record, so the event then wins.
  private async loadState(): Promise<void> {
    const eventsBefore = this.stateEvents;
    try {
      const record = await this.bridge.call('GetState');
      if (this.stateEvents === eventsBefore) this.applyState(record);
    } catch (error) {
      this.setActionError(errorText(error));
    }
    await this.loadSettings((text) => this.setActionError(text));
  }

  private async loadSettings(onError: (text: string) => void): Promise<void> {
    try {
      const result = await this.bridge.call('GetSettings');
      const loaded: LauncherSettings = { ...defaultSettings, ...(isRecord(result) ? result : {}) };
      this.update((m) => {
        // An edit made while the file was being read wins over what was read.
        if (m.settings.open && !sameSettings(m.settings.form, m.settings.saved)) return m;
        return { ...m, settings: { ...m.settings, form: loaded, saved: loaded } };
      });
    } catch (error) {
      onError(errorText(error));
    }
  }

  async loadNotices(): Promise<void> {
    try {
      this.applyNotices(await this.bridge.call('GetNotices'));
    } catch {
      this.update((m) => ({ ...m, notices: noticeLoadFailed(m.notices) }));
    }
  }

  private async checkRuntimeAtStart(): Promise<void> {
    try {
      if ((await this.bridge.call('VCRuntimeInstalled')) === false) this.openRuntimePrompt();
    } catch (error) {
      this.setActionError(errorText(error));
    }
  }

  private openRuntimePrompt(): void {
    this.update((m) => ({ ...m, runtimePromptOpen: true }));
  }

  private async startOperation(name: string): Promise<void> {
    this.setActionError('');
    try {
      await this.bridge.call(name);
    } catch (error) {
      this.setActionError(errorText(error));
    }
  }

  click(kind: Click): void {
    switch (kind) {
      case 'install':
        void this.startOperation('InstallOrUpdate');
        break;
      case 'check':
        void this.startOperation('CheckForUpdates');
        break;
      case 'launch':
        void this.launch();
        break;
      case 'cancel':
        this.bridge.call('CancelOperation').catch((error) => this.setActionError(errorText(error)));
        break;
      case 'none':
        break;
    }
  }

  // The backend refuses to start without the runtime and says so; the prompt only helps.
  private async launch(): Promise<void> {
    this.setActionError('');
    try {
      if ((await this.bridge.call('VCRuntimeInstalled')) === false) this.openRuntimePrompt();
    } catch (error) {
      this.setActionError(errorText(error));
    }
    try {
      await this.bridge.call('LaunchGame');
    } catch (error) {
      this.setActionError(errorText(error));
    }
  }

  confirmRuntimePrompt(): void {
    this.update((m) => ({ ...m, runtimePromptOpen: false }));
    this.bridge.call('OpenVCRuntimeDownload').catch((error) => this.setActionError(errorText(error)));
  }

  selectNotice(id: string | null): void {
    this.update((m) => ({ ...m, notices: { ...m.notices, selected: id } }));
  }

  turnNoticePage(page: number): void {
    this.update((m) => ({ ...m, notices: turnNoticePage(m.notices, page) }));
  }

  openSettings(): void {
    this.update((m) => ({
      ...m,
      settings: { ...m.settings, open: true, form: m.settings.saved, error: '', savedMark: false },
    }));
    // The file may have changed since the page started (an install writes its defaults).
    void this.loadSettings((text) => {
      this.update((m) => (m.settings.open ? { ...m, settings: { ...m.settings, error: text } } : m));
    });
  }

  editSettings(change: Partial<LauncherSettings>): void {
    this.update((m) => ({
      ...m,
      settings: { ...m.settings, form: { ...m.settings.form, ...change }, savedMark: false },
    }));
  }

  closeSettings(): void {
    this.update((m) => ({
      ...m,
      settings: { ...m.settings, open: false, form: m.settings.saved, error: '', savedMark: false },
    }));
  }

  async saveSettings(): Promise<void> {
    const { settings, state } = this.model;
    if (!canSaveSettings(state) || settings.saving) return;
    const sent = settings.form;
    this.update((m) => ({ ...m, settings: { ...m.settings, error: '', savedMark: false, saving: true } }));
    try {
      await this.bridge.call('SaveSettings', sent);
      this.update((m) => ({
        ...m,
        settings: { ...m.settings, form: sent, saved: sent, savedMark: m.settings.open, saving: false },
      }));
    } catch (error) {
      this.update((m) => ({ ...m, settings: { ...m.settings, error: errorText(error), saving: false } }));
    }
  }

  openRepairConfirm(): void {
    if (!canRepair(this.model.state)) return;
    this.update((m) => ({ ...m, repairConfirmOpen: true }));
  }

  closeRepairConfirm(): void {
    this.update((m) => ({ ...m, repairConfirmOpen: false }));
  }

  confirmRepair(): void {
    if (!canRepair(this.model.state)) return;
    this.closeRepairConfirm();
    void this.startOperation('RepairClient');
  }

  // The panel keeps the text it opened with, so a record arriving meanwhile cannot change what
  // the player is selecting.
  openMessagePanel(text: string): void {
    if (text !== '') this.update((m) => ({ ...m, messagePanel: text }));
  }

  closeMessagePanel(): void {
    this.update((m) => ({ ...m, messagePanel: null }));
  }

  minimise(): void {
    this.bridge.minimise();
  }

  quit(): void {
    this.bridge.quit();
  }
}
