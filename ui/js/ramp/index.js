// The fiat ramp and its account setup.
// The area's modules in start-up order, and the handlers it offers the markup and the
// other areas.
import { registerParts } from '../frame/shell.js';
import {
  fundAccount, loadRamp, openCashApp, openFundSheet, openRates, openSendSheet, openTransactions,
} from './ramp.js';
import {
  loadGridAccountState, resetGridSetup, startGridSetup, verifyGridOtp,
} from './ramp-setup.js';

registerParts({
  fundAccount, loadRamp, openCashApp, openFundSheet, openRates, openSendSheet, openTransactions,
  loadGridAccountState, resetGridSetup, startGridSetup, verifyGridOtp,
});
