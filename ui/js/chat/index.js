// The chat: streaming and rendering replies, sending, saved sessions and usage, the council,
// and the community pool.
// The area's modules in start-up order, and the handlers it offers the markup and the
// other areas.
import { registerParts } from '../frame/shell.js';
import './difficulty.js';
import './chat-stream.js';
import './markdown.js';
import { sendPCC, toggleOnDevice, togglePCC } from './on-device.js';
import { _updateCerebrasStatusChip, restoreCerebrasKey, saveCerebrasKey } from './cloud-key.js';
import './local-models.js';
import { autoResize, initAI } from './composer.js';
import './replies.js';
import './streams.js';
import { clearChat, sendMessage, stopChatReply } from './sending.js';
import { saveCurrentChatSession } from './sessions.js';
import { onChatSearchInput, renderChatHistory } from './history.js';
import { newChat, renderMessages } from './conversation.js';
import { exportChats, handleImportChats, importChats } from './chat-export.js';
import { loadUsageStats } from './usage.js';
import { clearCouncil, handleCouncilKey, sendCouncil, updateCouncilToggles } from './council.js';
import { contributeToPool, copyPoolNpub, loadPool, togglePoolMode } from './pool.js';

registerParts({
  _updateCerebrasStatusChip, autoResize, clearChat, initAI, restoreCerebrasKey, saveCerebrasKey,
  sendMessage, sendPCC, stopChatReply, toggleOnDevice, togglePCC,
  exportChats, handleImportChats, importChats, loadUsageStats, newChat, onChatSearchInput,
  renderChatHistory, renderMessages, saveCurrentChatSession,
  clearCouncil, handleCouncilKey, sendCouncil, updateCouncilToggles,
  contributeToPool, copyPoolNpub, loadPool, togglePoolMode,
});
