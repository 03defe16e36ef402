// Headless Chromium against the built page and the command layer, with the
// fake bridge standing in for the native shell. Usage:
//   node tests/browser/run.mjs [--dist DIR]
// One process runs every area: they share one harness build and one browser.
import './bridge.mjs';
import './terminal.mjs';
import './shell.mjs';
import './hosts.mjs';
import './files.mjs';
import './styles.mjs';
