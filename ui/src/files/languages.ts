// The editor's language support by file name. Each package is imported at
// its first use, so the main chunk carries none of them.
import type { Extension } from '@codemirror/state';
import { StreamLanguage } from '@codemirror/language';
import { extension } from './fileTypes';

export type LanguageKey =
  | 'javascript'
  | 'jsx'
  | 'typescript'
  | 'tsx'
  | 'python'
  | 'rust'
  | 'go'
  | 'cpp'
  | 'java'
  | 'php'
  | 'json'
  | 'html'
  | 'xml'
  | 'css'
  | 'sql'
  | 'markdown'
  | 'yaml'
  | 'shell'
  | 'toml'
  | 'dockerfile'
  | 'ruby'
  | 'lua';

const SPECIAL_NAMES: Record<string, LanguageKey> = { Dockerfile: 'dockerfile', Makefile: 'shell', Justfile: 'shell' };

const BY_EXTENSION: Record<string, LanguageKey> = {
  js: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  jsx: 'jsx',
  ts: 'typescript',
  tsx: 'tsx',
  py: 'python',
  rs: 'rust',
  go: 'go',
  c: 'cpp',
  cpp: 'cpp',
  cc: 'cpp',
  h: 'cpp',
  hpp: 'cpp',
  java: 'java',
  php: 'php',
  json: 'json',
  jsonc: 'json',
  html: 'html',
  htm: 'html',
  svelte: 'html',
  vue: 'html',
  xml: 'xml',
  css: 'css',
  scss: 'css',
  less: 'css',
  sql: 'sql',
  md: 'markdown',
  markdown: 'markdown',
  yml: 'yaml',
  yaml: 'yaml',
  sh: 'shell',
  bash: 'shell',
  zsh: 'shell',
  toml: 'toml',
  dockerfile: 'dockerfile',
  rb: 'ruby',
  lua: 'lua',
};

export function languageKey(name: string): LanguageKey | null {
  if (Object.hasOwn(SPECIAL_NAMES, name)) return SPECIAL_NAMES[name];
  const ext = extension(name);
  return Object.hasOwn(BY_EXTENSION, ext) ? BY_EXTENSION[ext] : null;
}

async function legacy(load: () => Promise<Record<string, unknown>>, name: string): Promise<Extension> {
  const mode = await load();
  return StreamLanguage.define(mode[name] as Parameters<typeof StreamLanguage.define>[0]);
}

const LOADERS: Record<LanguageKey, () => Promise<Extension>> = {
  javascript: async () => (await import('@codemirror/lang-javascript')).javascript(),
  jsx: async () => (await import('@codemirror/lang-javascript')).javascript({ jsx: true }),
  typescript: async () => (await import('@codemirror/lang-javascript')).javascript({ typescript: true }),
  tsx: async () => (await import('@codemirror/lang-javascript')).javascript({ jsx: true, typescript: true }),
  python: async () => (await import('@codemirror/lang-python')).python(),
  rust: async () => (await import('@codemirror/lang-rust')).rust(),
  go: async () => (await import('@codemirror/lang-go')).go(),
  cpp: async () => (await import('@codemirror/lang-cpp')).cpp(),
  java: async () => (await import('@codemirror/lang-java')).java(),
  php: async () => (await import('@codemirror/lang-php')).php(),
  json: async () => (await import('@codemirror/lang-json')).json(),
  html: async () => (await import('@codemirror/lang-html')).html(),
  xml: async () => (await import('@codemirror/lang-xml')).xml(),
  css: async () => (await import('@codemirror/lang-css')).css(),
  sql: async () => (await import('@codemirror/lang-sql')).sql(),
  markdown: async () => (await import('@codemirror/lang-markdown')).markdown(),
  yaml: async () => (await import('@codemirror/lang-yaml')).yaml(),
  shell: () => legacy(() => import('@codemirror/legacy-modes/mode/shell'), 'shell'),
  toml: () => legacy(() => import('@codemirror/legacy-modes/mode/toml'), 'toml'),
  dockerfile: () => legacy(() => import('@codemirror/legacy-modes/mode/dockerfile'), 'dockerFile'),
  ruby: () => legacy(() => import('@codemirror/legacy-modes/mode/ruby'), 'ruby'),
  lua: () => legacy(() => import('@codemirror/legacy-modes/mode/lua'), 'lua'),
};

/** The language support for a base name, or null (plain text) when there is none or it fails to load. */
export async function loadLanguage(name: string): Promise<Extension | null> {
  const key = languageKey(name);
  if (key === null) return null;
  try {
    return await LOADERS[key]();
  } catch (err) {
    console.warn('Failed to load language support:', err);
    return null;
  }
}
