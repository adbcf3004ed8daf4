// The chat: streaming and rendering replies, sending, saved sessions and usage, the council,
// and the community pool.
// The area's modules in start-up order, and the handlers it offers the markup and the
// other areas.
import { registerParts } from '../frame/shell.js';
import './difficulty.js';
import './chat-stream.js';
import './markdown.js';
import {
  _updateCerebrasStatusChip, autoResize, clearChat, initAI, restoreCerebrasKey, saveCerebrasKey,
  sendMessage, sendPCC, stopChatReply, toggleOnDevice, togglePCC,
} from './chat.js';
import {
  exportChats, handleImportChats, importChats, loadUsageStats, newChat, onChatSearchInput,
  renderChatHistory, renderMessages, saveCurrentChatSession,
} from './sessions.js';
import {
  clearCouncil, handleCouncilKey, sendCouncil, updateCouncilToggles,
} from './council.js';
import { contributeToPool, copyPoolNpub, loadPool, togglePoolMode } from './pool.js';

registerParts({
  _updateCerebrasStatusChip, autoResize, clearChat, initAI, restoreCerebrasKey, saveCerebrasKey,
  sendMessage, sendPCC, stopChatReply, toggleOnDevice, togglePCC,
  exportChats, handleImportChats, importChats, loadUsageStats, newChat, onChatSearchInput,
  renderChatHistory, renderMessages, saveCurrentChatSession,
  clearCouncil, handleCouncilKey, sendCouncil, updateCouncilToggles,
  contributeToPool, copyPoolNpub, loadPool, togglePoolMode,
});
