import { describe, expect, test } from 'vitest';
import type { SornBridge } from '../src/bridge';
import { Controller, stateEvent } from '../src/controller';
import { defaultSettings } from '../src/model';
import { Store } from '../src/store';

// Answers calls from a table; a function answer runs at call time.
function bridgeWith(answers: Record<string, unknown>) {
  const calls: string[] = [];
  const bridge: SornBridge = {
    call: async (name) => {
      calls.push(name);
      const answer = answers[name];
      if (answer instanceof Error) throw answer;
      return typeof answer === 'function' ? answer() : (answer ?? null);
    },
    on: () => {},
    off: () => {},
    minimise: () => {},
    quit: () => {},
  };
  return { bridge, calls };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const installedRecord = { status: 'ready', message: '', installed: true, ready: true };

describe('start', () => {
  test('a state event that arrives while GetState runs is not undone by its older reply', async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    const { bridge } = bridgeWith({
      // The backend read "checking", then the check ended and its event overtook the reply.
      GetState: () => {
        handlers.get(stateEvent)?.({ status: 'update', message: '有可用的遊戲更新', installed: true });
        return { status: 'checking', message: '', installed: true };
      },
    });
    bridge.on = (event, fn) => handlers.set(event, fn);
    const store = new Store();
    new Controller(bridge, store).start();
    await settle();
    expect(store.model.state.status).toBe('update');
  });
});

describe('launch click', () => {
  test.each([
    ['runtime missing', false, true, ''],
    ['runtime present', true, false, ''],
    ['runtime check failing', new Error('system folder unavailable'), false, 'system folder unavailable'],
  ])('%s: the game is launched anyway', async (_name, runtime, prompt, error) => {
    const { bridge, calls } = bridgeWith({ VCRuntimeInstalled: runtime });
    const store = new Store();
    new Controller(bridge, store).click('launch');
    await settle();
    expect(calls).toEqual(['VCRuntimeInstalled', 'LaunchGame']);
    expect([store.model.runtimePromptOpen, store.model.actionError]).toEqual([prompt, error]);
  });
});

describe('settings', () => {
  test('opening reads the file again, but an edit made meanwhile wins', async () => {
    let onDisk = { ...defaultSettings, resolution: '1920x1080' };
    const { bridge } = bridgeWith({ GetSettings: () => onDisk });
    const store = new Store();
    const controller = new Controller(bridge, store);
    controller.openSettings();
    await settle();
    expect(store.model.settings.form.resolution).toBe('1920x1080');
    controller.closeSettings();

    onDisk = { ...defaultSettings, resolution: '2560x1440' };
    controller.openSettings();
    controller.editSettings({ shadow: 1 });
    await settle();
    expect(store.model.settings.form).toEqual({ ...defaultSettings, resolution: '1920x1080', shadow: 1 });
  });

  test('nothing is saved while the game is not installed or an operation runs', async () => {
    for (const record of [{ status: 'available', installed: false }, { status: 'verifying', installed: true }]) {
      const { bridge, calls } = bridgeWith({});
      const controller = new Controller(bridge, new Store());
      controller.applyState(record);
      await controller.saveSettings();
      expect(calls).toEqual([]);
    }
    const { bridge, calls } = bridgeWith({});
    const controller = new Controller(bridge, new Store());
    controller.applyState(installedRecord);
    await controller.saveSettings();
    expect(calls).toEqual(['SaveSettings']);
  });
});
