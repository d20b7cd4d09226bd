import type { Controller } from './controller';
import { Dialog } from './dialog';
import type { LauncherSettings } from './model';
import type { SettingsDialog as SettingsModel } from './store';

type NumberKey = 'texture' | 'view' | 'detail' | 'distant' | 'shadow';
type FlagKey = 'fullscreen' | 'inactiveRender' | 'antialiasing' | 'anisotropic';

const resolutions: [string, string][] = [
  ['1280x720', '1280 x 720'],
  ['1600x900', '1600 x 900'],
  ['1920x1080', '1920 x 1080'],
  ['2560x1440', '2560 x 1440'],
];
const lowHigh: [number, string][] = [
  [0, '低'],
  [1, '高'],
];
const offOn: [number, string][] = [
  [0, '關閉'],
  [1, '開啟'],
];

// The file may hold a value the list does not offer; showing it keeps it from being replaced
// by a choice the player never made.
function withCurrent<T>(choices: [T, string][], current: T, text: (value: T) => string): [T, string][] {
  return choices.some(([value]) => value === current) ? choices : [...choices, [current, text(current)]];
}

interface Props {
  settings: SettingsModel;
  saveEnabled: boolean;
  covered: boolean;
  controller: Controller;
}

export function SettingsDialog({ settings, saveEnabled, covered, controller }: Props) {
  const { form } = settings;
  const locked = settings.saving;
  const edit = (change: Partial<LauncherSettings>) => controller.editSettings(change);

  const numberField = (key: NumberKey, label: string, choices: [number, string][]) => (
    <label class="field">
      <span class="field__label">{label}</span>
      <select
        class="field__select"
        value={String(form[key])}
        disabled={locked}
        onChange={(event) => edit({ [key]: Number(event.currentTarget.value) })}
      >
        {withCurrent(choices, form[key], String).map(([value, text]) => (
          <option key={value} value={String(value)}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );

  const flagField = (key: FlagKey, label: string) => (
    <label class="field field--flag">
      <span class="field__label">{label}</span>
      <input
        type="checkbox"
        class="field__switch"
        checked={form[key]}
        disabled={locked}
        onChange={(event) => edit({ [key]: event.currentTarget.checked })}
      />
    </label>
  );

  return (
    <Dialog
      class="dialog--settings"
      labelledBy="settings-title"
      covered={covered}
      onDismiss={() => controller.closeSettings()}
    >
      <button
        type="button"
        class="dialog__close"
        aria-label="關閉設定"
        title="關閉設定"
        onClick={() => controller.closeSettings()}
      >
        ×
      </button>
      <p class="dialog__eyebrow">Sorn MMO 客戶端</p>
      <h2 class="dialog__title" id="settings-title">
        遊戲設定
      </h2>
      <div class="settings-grid">
        <label class="field field--wide">
          <span class="field__label">解析度</span>
          <select
            class="field__select"
            value={form.resolution}
            disabled={locked}
            onChange={(event) => edit({ resolution: event.currentTarget.value })}
          >
            {withCurrent(resolutions, form.resolution, (value) => value.replace('x', ' x ')).map(([value, text]) => (
              <option key={value} value={value}>
                {text}
              </option>
            ))}
          </select>
        </label>
        {flagField('fullscreen', '全螢幕')}
        {numberField('texture', '貼圖品質', lowHigh)}
        {numberField('view', '視野距離', lowHigh)}
        {numberField('detail', '細節品質', lowHigh)}
        {numberField('distant', '遠景物件', lowHigh)}
        {numberField('shadow', '陰影', offOn)}
        {flagField('inactiveRender', '背景執行時持續繪製')}
        {flagField('antialiasing', '反鋸齒')}
        {flagField('anisotropic', '非等向性過濾')}
      </div>
      <div class="dialog__footer">
        <span class={`dialog__note${settings.error ? ' dialog__note--error' : ''}`} role="status">
          {settings.error || (settings.savedMark ? '已儲存' : '')}
        </span>
        <button type="button" class="ghost-button" onClick={() => controller.closeSettings()}>
          取消
        </button>
        <button
          type="button"
          class="primary-button"
          disabled={!saveEnabled || locked}
          onClick={() => void controller.saveSettings()}
        >
          儲存設定
        </button>
      </div>
    </Dialog>
  );
}
