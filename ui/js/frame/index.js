// The frame: the bridge to the program, storage, the shell with its tabs and sheets, themes,
// updates and pop-out panels.
// The area's modules in start-up order, and the handlers it offers the markup and the
// other areas.
import { registerParts } from './shell.js';
import './bridge.js';
import './dom.js';
import './actions.js';
import './platform.js';
import './store.js';
import './api.js';
import './state.js';
import { openInNewTab, switchTab, toggleSidebar, toggleVersionInfo } from './shell.js';
import { applyTheme, onReleaseSlider, onThemeSlider, toggleAdvancedMode } from './themes.js';
import './qr.js';
import { checkForUpdates, dismissUpdate, installUpdate } from './updates.js';
import { popout } from './panels.js';

registerParts({
  openInNewTab, switchTab, toggleSidebar, toggleVersionInfo,
  applyTheme, onReleaseSlider, onThemeSlider, toggleAdvancedMode,
  checkForUpdates, dismissUpdate, installUpdate,
  popout,
});
