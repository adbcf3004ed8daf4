// Exporting every saved conversation to a file and importing such a file again, merged with
// what is there.

import { byId, errorText, saveTextFile } from '../frame/dom.js';
import { toast } from '../frame/shell.js';
import { renderChatHistory } from './history.js';
import { CHAT_SESSIONS_MAX, getChatSessions, isUsableSession, storeChatSessions } from './sessions.js';

// --- Export and import ------------------------------------------------------------------

export function chatExportFileName(now) {
  return 'quenvik-chats-' + new Date(now).toISOString().slice(0, 10) + '.json';
}

export function buildChatExport(sessions, now) {
  return JSON.stringify({ version: 1, exportedAt: new Date(now).toISOString(), sessions: sessions }, null, 2);
}

export async function exportChats() {
  var sessions = getChatSessions();
  if (sessions.length === 0) {
    toast('No chats to export', '', 'warn');
    return;
  }
  var now = Date.now();
  var result;
  try {
    result = await saveTextFile(chatExportFileName(now), buildChatExport(sessions, now), 'json');
  } catch (e) {
    toast('Export failed', errorText(e), 'error');
    return;
  }
  if (!result.saved) {
    toast('Export cancelled', '', 'info');
    return;
  }
  toast('Chats exported', sessions.length + ' sessions saved as ' + result.name, 'success');
}

export function importChats() {
  var input = byId('import-chats-input');
  if (input) input.click();
}

// The sessions a parsed export file holds: its `sessions`, or the file itself when it is an
// array. Entries the page could not show or reopen are counted as skipped, so one broken
// entry cannot spoil the history for every later start. Answers null when there is no list.
export function importedChatSessions(parsed) {
  var list = null;
  if (Array.isArray(parsed)) list = parsed;
  else if (parsed && typeof parsed === 'object' && Array.isArray(parsed.sessions)) list = parsed.sessions;
  if (!list) return null;
  var sessions = list.filter(isUsableSession);
  return { sessions: sessions, skipped: list.length - sessions.length };
}

// The imported sessions first, then the stored ones, cut to the cap. Ids are not merged:
// an import is taken as the user chose it.
function mergeImportedSessions(imported, existing) {
  return imported.concat(existing).slice(0, CHAT_SESSIONS_MAX);
}

function importSummary(result) {
  var text = result.sessions.length + ' sessions added';
  return result.skipped > 0 ? text + ', ' + result.skipped + ' skipped' : text;
}

// Takes the text of a chosen file and stores what it holds. Answers what was done.
export function importChatsText(text) {
  var parsed;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    toast('Import failed', 'File must be a valid JSON export', 'error');
    return null;
  }
  var result = importedChatSessions(parsed);
  if (!result || result.sessions.length === 0) {
    toast('No chats found in file', result && result.skipped > 0 ? importSummary(result) : '', 'warn');
    return result;
  }
  if (!storeChatSessions(mergeImportedSessions(result.sessions, getChatSessions()))) {
    toast('Import failed', 'The chats could not be stored on this device', 'error');
    return null;
  }
  renderChatHistory();
  toast('Chats imported', importSummary(result), 'success');
  return result;
}

export async function handleImportChats(event) {
  var input = event && event.target ? event.target : byId('import-chats-input');
  var file = input && input.files && input.files[0];
  if (!file) return;
  try {
    importChatsText(await file.text());
  } catch (e) {
    toast('Import failed', errorText(e), 'error');
  } finally {
    // The same file can be chosen again.
    input.value = '';
  }
}
