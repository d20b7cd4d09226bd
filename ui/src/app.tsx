import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { Controller } from './controller';
import { Dialog } from './dialog';
import { MessagePanel } from './message-panel';
import {
  barTextOf,
  canRepair,
  isBusy,
  lineBelowButtonOf,
  mainButtonOf,
  percentOf,
  type Picture,
} from './model';
import { NoticesPanel } from './notices-panel';
import { SettingsDialog } from './settings-dialog';
import type { PageModel, Store } from './store';

const pictures: readonly Picture[] = ['install', 'update', 'start', 'cancel', 'applying', 'retry'];

const runtimeMissingText =
  '這台 Windows 還沒有遊戲需要的 Microsoft Visual C++ 2015–2022（x64）。沒有它，遊戲的 OpenSSL 與當機回報無法啟動。';
const runtimeDownloadText = '按「確認」會開啟微軟官方下載頁。請下載並安裝 X64 版本。';

// Records can arrive a thousand times a second; they are applied at once (Store) and drawn at
// most once a frame.
function useFrameModel(store: Store): PageModel {
  const [, redraw] = useState(0);
  useEffect(() => {
    let frame = 0;
    const unsubscribe = store.subscribe(() => {
      if (frame !== 0) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        redraw((n) => n + 1);
      });
    });
    return () => {
      unsubscribe();
      cancelAnimationFrame(frame);
    };
  }, [store]);
  return store.model;
}

// The speed line also has to move while no record arrives, so it keeps its own clock.
function RateLine({ controller, active }: { controller: Controller; active: boolean }) {
  const [, tick] = useState(0);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [active]);
  const text = active ? controller.rateLine() : '';
  return (
    <div class="rate-line" aria-live="off" hidden={text === ''}>
      {text}
    </div>
  );
}

// Shapes on a 24-unit grid, filled, or drawn as a line where `line` is set.
function Icon({ path, line = false }: { path: string; line?: boolean }) {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true" class="icon">
      {line ? (
        <path d={path} fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" />
      ) : (
        <path d={path} fill="currentColor" />
      )}
    </svg>
  );
}

const gear =
  'M12 8.6a3.4 3.4 0 1 0 0 6.8 3.4 3.4 0 0 0 0-6.8Zm8.1 4.7-.1-2.6 2-1.6-2-3.5-2.4.9-2.2-1.3L15 2.6h-4l-.4 2.6-2.2 1.3L6 5.6 4 9.1l2 1.6v2.6l-2 1.6 2 3.5 2.4-.9 2.2 1.3.4 2.6h4l.4-2.6 2.2-1.3 2.4.9 2-3.5-2-1.6Z';
const minus = 'M5.8 11.2h12.4a.8.8 0 0 1 0 1.6H5.8a.8.8 0 0 1 0-1.6Z';
const cross = 'm6.5 6.5 11 11m0-11-11 11';
const wrench =
  'M21.2 6.3a.6.6 0 0 0-1-.3l-3 3-2.7-.5-.5-2.7 3-3a.6.6 0 0 0-.3-1 6 6 0 0 0-7.3 7.6l-7 7a2.2 2.2 0 0 0 3.2 3.2l7-7a6 6 0 0 0 7.6-7.3Z';

// The applying picture's gear, drawn by the page so that it turns only while it is shown: an
// animation inside a picture runs as long as the picture is on the page, shown or not.
function Gear() {
  return (
    <svg class="main-button__gear" viewBox="54 71 68 68" aria-hidden="true">
      <path
        fill="#fff"
        d="M84 72h8l2 9 7 3 8-5 6 6-5 8 3 7 9 2v8l-9 2-3 7 5 8-6 6-8-5-7 3-2 9h-8l-2-9-7-3-8 5-6-6 5-8-3-7-9-2v-8l9-2 3-7-5-8 6-6 8 5 7-3z"
      />
      <circle cx="88" cy="105" r="10" fill="#1d2c58" />
    </svg>
  );
}

function WindowButton(props: {
  label: string;
  class?: string;
  disabled?: boolean;
  onClick: () => void;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={`window-button${props.class ? ` ${props.class}` : ''}`}
      aria-label={props.label}
      title={props.label}
      disabled={props.disabled}
      data-window-no-drag
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

// Above every dialog's backdrop: the window can always be moved, minimised and closed.
function TitleBar({ controller, settingsEnabled }: { controller: Controller; settingsEnabled: boolean }) {
  return (
    <header class="title-bar" data-window-drag>
      <div class="brand" data-window-drag>
        Sorn MMO
      </div>
      <div class="window-buttons" data-window-no-drag>
        <WindowButton label="遊戲設定" disabled={!settingsEnabled} onClick={() => controller.openSettings()}>
          <Icon path={gear} />
        </WindowButton>
        <WindowButton label="最小化" onClick={() => controller.minimise()}>
          <Icon path={minus} />
        </WindowButton>
        <WindowButton label="關閉" class="window-button--close" onClick={() => controller.quit()}>
          <Icon path={cross} line />
        </WindowButton>
      </div>
    </header>
  );
}

export function App({ store, controller }: { store: Store; controller: Controller }) {
  const model = useFrameModel(store);
  useEffect(() => controller.start(), [controller]);

  const { state } = model;
  const button = mainButtonOf(state);
  const percent = percentOf(state);
  const line = lineBelowButtonOf(state, model.actionError);
  const downloading = state.status === 'downloading' || state.status === 'self-update-downloading';
  const modalOpen =
    model.runtimePromptOpen || model.settings.open || model.repairConfirmOpen || model.messagePanel !== null;
  const repairable = canRepair(state);

  return (
    <div class="page">
      <div class="stage" inert={modalOpen}>
        <NoticesPanel view={model.notices} controller={controller} />

        <button
          type="button"
          class={`repair-button`}
          disabled={!repairable}
          title="檢查並修復遊戲檔案"
          data-window-no-drag
          onClick={() => controller.openRepairConfirm()}
        >
          <Icon path={wrench} />
          <span>修復遊戲</span>
        </button>

        <div
          class={`main-button-frame main-button-frame--${button.picture}${button.enabled ? ' main-button-frame--enabled' : ''}`}
        >
          <button
            type="button"
            class="main-button"
            data-action={button.action}
            disabled={!button.enabled}
            data-window-no-drag
            onClick={() => controller.click(button.click)}
          >
            {pictures.map((picture) => (
              <span
                key={picture}
                class={`main-button__picture main-button__picture--${picture}${picture === button.picture ? ' main-button__picture--shown' : ''}`}
              >
                {picture === 'applying' && <Gear />}
              </span>
            ))}
            <span class={`main-button__label${[...button.label].length > 6 ? ' main-button__label--long' : ''}`}>
              {button.label}
            </span>
          </button>
        </div>

        <p class="status-line" role="status">
          {line && (
            <button
              type="button"
              class="status-line__text"
              title="查看完整訊息"
              data-window-no-drag
              onClick={() => controller.openMessagePanel(line)}
            >
              {line}
            </button>
          )}
        </p>
        <RateLine controller={controller} active={downloading} />

        <div
          class={`progress${isBusy(state) ? ' progress--busy' : ''}`}
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          aria-valuetext={barTextOf(state)}
        >
          <div
            class={`progress__fill${percent === 0 ? ' progress__fill--empty' : ''}`}
            style={{ transform: `translateX(${percent - 100}%)` }}
          />
          <div class="progress__text">{barTextOf(state)}</div>
        </div>
      </div>

      <TitleBar controller={controller} settingsEnabled={!modalOpen} />

      {model.messagePanel !== null && (
        <MessagePanel
          text={model.messagePanel}
          covered={model.runtimePromptOpen}
          onClose={() => controller.closeMessagePanel()}
        />
      )}

      {model.settings.open && (
        <SettingsDialog
          settings={model.settings}
          saveEnabled={!isBusy(state) && state.installed}
          covered={model.runtimePromptOpen}
          controller={controller}
        />
      )}

      {model.repairConfirmOpen && (
        <Dialog
          class="dialog--confirm"
          labelledBy="repair-title"
          covered={model.runtimePromptOpen}
          onDismiss={() => controller.closeRepairConfirm()}
        >
          <p class="dialog__eyebrow">Sorn MMO 啟動器</p>
          <h2 class="dialog__title" id="repair-title">
            修復遊戲
          </h2>
          <p class="dialog__text">修復會重新檢查所有遊戲檔案，並重新下載遺失或損毀的檔案。</p>
          <p class="dialog__text">檔案較多時需要一些時間，修復完成前無法開始遊戲。</p>
          <div class="dialog__footer">
            <span class="dialog__note" />
            <button type="button" class="ghost-button" onClick={() => controller.closeRepairConfirm()}>
              取消
            </button>
            <button
              type="button"
              class="primary-button"
              disabled={!repairable}
              onClick={() => controller.confirmRepair()}
            >
              開始修復
            </button>
          </div>
        </Dialog>
      )}

      {model.runtimePromptOpen && (
        <Dialog class="dialog--runtime" labelledBy="runtime-title">
          <p class="dialog__eyebrow">Sorn MMO 啟動器</p>
          <h2 class="dialog__title" id="runtime-title">
            需要安裝 Visual C++
          </h2>
          <p class="dialog__text">{runtimeMissingText}</p>
          <p class="dialog__text">{runtimeDownloadText}</p>
          <div class="dialog__footer">
            <span class="dialog__note" />
            <button type="button" class="primary-button" onClick={() => controller.confirmRuntimePrompt()}>
              確認
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
