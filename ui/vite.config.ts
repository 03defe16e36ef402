/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// Pages are served under a policy that allows only our own scripts: no inline
// script, no eval. The preload polyfill would be the only inline-ish helper, and
// WebKitGTK supports modulepreload natively.
export default defineConfig({
  plugins: [svelte()],
  // Component tests mount Svelte's browser build under happy-dom.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  // Test builds (QUORL_UI_TEST_HOOKS=1) let window tests read what the
  // terminal views received; release builds leave that code out.
  define: { __QUORL_TEST_HOOKS__: JSON.stringify(process.env.QUORL_UI_TEST_HOOKS === '1') },
  base: '/',
  build: {
    target: 'es2022',
    modulePreload: { polyfill: false },
    sourcemap: false,
    assetsInlineLimit: 0,
    // xterm.js and its WebGL renderer make one main chunk of about 600 kB.
    chunkSizeWarningLimit: 1000,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    // A generous bound: on a loaded two-core machine importing every language
    // package alone can take longer than the default 5 s.
    testTimeout: 60_000,
  },
});
