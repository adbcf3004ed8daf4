// The account: the Profile and settings, sign-in and feedback.
// The area's modules in start-up order, and the handlers it offers the markup and the
// other areas.
import { registerParts } from '../frame/shell.js';
import {
  copyProfileNpub, downloadMacApp, generateIdentity, importNsec, loadProfile, revealProfileNsec,
  saveAllSettings, toggleMnemonic, toggleSandbox,
} from './profile.js';
import {
  isAdmin, heartbeatAccount, initClerk, openFeedbackSheet, syncClerkNpubLink,
} from './account.js';

registerParts({
  copyProfileNpub, downloadMacApp, generateIdentity, importNsec, loadProfile, revealProfileNsec,
  saveAllSettings, toggleMnemonic, toggleSandbox,
  isAdmin, heartbeatAccount, initClerk, openFeedbackSheet, syncClerkNpubLink,
});
