// The identity: keys in the credential store, the first-start gate, switching identities and
// the archive of replaced ones.
// The area's modules in start-up order, and the handlers it offers the markup and the
// other areas.
import { registerParts } from '../frame/shell.js';
import './keys.js';
import { clearKeyringTrouble, retryIdentityKeyring } from './identity-store.js';
import {
  applyDeepLink, bindWelcomeClicks, closeWelcome, confirmDeleteIdentity, gateClerkSignIn,
  gateCopyNsec, gateCreate, gateEnter, gateImport, gateSavedChanged, gateStep, profileBackup,
} from './onboarding.js';
import { openSwitchNsecSheet } from './identity-switch.js';
import { loadArchivesCard } from './archives.js';
import { copyNcryptsec, exportNcryptsec, openRestoreSheet } from './backup.js';

registerParts({
  clearKeyringTrouble, retryIdentityKeyring,
  applyDeepLink, bindWelcomeClicks, closeWelcome, confirmDeleteIdentity, gateClerkSignIn,
  gateCopyNsec, gateCreate, gateEnter, gateImport, gateSavedChanged, gateStep, profileBackup,
  openSwitchNsecSheet,
  loadArchivesCard,
  copyNcryptsec, exportNcryptsec, openRestoreSheet,
});
