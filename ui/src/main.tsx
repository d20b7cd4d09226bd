import { render } from 'preact';
import { App } from './app';
import { currentBridge } from './bridge';
import { Controller } from './controller';
import { Store } from './store';
import './styles.css';

const store = new Store();
const controller = new Controller(currentBridge(), store);
const root = document.getElementById('app')!;

// Before the first style resolution, so that no font is looked up twice.
if (navigator.platform.startsWith('Linux')) document.documentElement.classList.add('linux-fonts');

render(<App store={store} controller={controller} />, root);

// Unmounting stops the listeners, so a reloaded page does not leave handlers behind.
window.addEventListener('pagehide', () => render(null, root));

