import './theme/theme.css';
import '@xterm/xterm/css/xterm.css';
import './lib/bridge';
import { mount } from 'svelte';
import App from './shell/App.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('Missing #app element');

export default mount(App, { target });
