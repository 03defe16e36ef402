// Exposes the command layer to the browser test. Built separately from the
// app's page so nothing test-only ships in dist/.
import '../../src/lib/bridge';
import * as ipc from '../../src/lib/ipc';
import * as shell from '../../src/lib/shell';
import { toByteArray, fromByteArray } from '../../src/lib/bytes';
import { runIpcCases } from '../../src/lib/testing/ipc-cases';

declare global {
  interface Window {
    __harness: unknown;
  }
}

window.__harness = { ipc, shell, toByteArray, fromByteArray, runIpcCases };
document.body.dataset.ready = 'true';
