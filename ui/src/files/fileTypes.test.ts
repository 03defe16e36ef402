import { describe, expect, it } from 'vitest';
import { formatSize, iconKind, viewerKind } from './fileTypes';
import { languageKey, loadLanguage, type LanguageKey } from './languages';
import { badEntryName, childPath, parentDir, renamedPath, uploadName } from './paths';

describe('file types', () => {
  it.each([
    ['README.md', 'md'],
    ['README', 'md'],
    ['Makefile.am', 'make'],
    ['.env.local', 'env'],
    ['Dockerfile.dev', 'docker'],
    ['Cargo.lock', 'rs'],
    ['package.json', 'npm'],
    ['tsconfig.json', 'ts'],
    ['.gitignore', 'git'],
    ['LICENSE-MIT', 'license'],
    ['license', 'file'],
    ['main.TS', 'ts'],
    ['config.yml', 'yaml'],
    ['photo.JPEG', 'img'],
    ['clip.webm', 'video'],
    ['song.flac', 'audio'],
    ['backup.tar', 'zip'],
    ['.dockerignore', 'docker'],
    ['notes', 'file'],
    ['archive.xz', 'file'],
  ])('%s has the icon kind %s', (name, kind) => {
    expect(iconKind(name)).toBe(kind);
  });

  it.each([
    ['Justfile', 'text'],
    ['CMakeLists.txt', 'text'],
    ['Dockerfile', 'text'],
    ['main.rs', 'text'],
    ['.editorconfig', 'text'],
    ['notes', 'binary'],
    ['photo.PNG', 'image'],
    ['icon.svg', 'image'],
    ['clip.m4v', 'video'],
    ['song.m4a', 'audio'],
    ['report.pdf', 'binary'],
    ['a.out', 'binary'],
  ])('%s opens in the %s viewer', (name, kind) => {
    expect(viewerKind(name)).toBe(kind);
  });
});

describe('language support', () => {
  it.each<[string, LanguageKey | null]>([
    ['Dockerfile', 'dockerfile'],
    ['dockerfile', 'dockerfile'],
    ['makefile', null],
    ['Makefile', 'shell'],
    ['Justfile', 'shell'],
    ['app.MJS', 'javascript'],
    ['view.jsx', 'jsx'],
    ['main.ts', 'typescript'],
    ['App.tsx', 'tsx'],
    ['lib.hpp', 'cpp'],
    ['x.jsonc', 'json'],
    ['App.svelte', 'html'],
    ['style.less', 'css'],
    ['notes.markdown', 'markdown'],
    ['ci.yml', 'yaml'],
    ['run.zsh', 'shell'],
    ['Cargo.toml', 'toml'],
    ['build.dockerfile', 'dockerfile'],
    ['Rakefile.rb', 'ruby'],
    ['init.lua', 'lua'],
    ['notes.txt', null],
    ['notes', null],
  ])('%s takes %s', (name, key) => {
    expect(languageKey(name)).toBe(key);
  });

  it('every language package loads', async () => {
    const names = ['a.js', 'a.jsx', 'a.ts', 'a.tsx', 'a.py', 'a.rs', 'a.go', 'a.cpp', 'a.java', 'a.php', 'a.json', 'a.html', 'a.xml', 'a.css', 'a.sql', 'a.md', 'a.yaml', 'a.sh', 'a.toml', 'Dockerfile', 'a.rb', 'a.lua'];
    const loaded = await Promise.all(names.map((n) => loadLanguage(n)));
    expect(loaded.map((l, i) => (l ? null : names[i])).filter(Boolean)).toEqual([]);
    expect(await loadLanguage('notes.txt')).toBeNull();
  });
});

describe('sizes', () => {
  it.each([
    [0, ''],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1075, '1.0 KB'],
    [1076, '1.1 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [10 * 1048576 + 52429, '10.1 MB'],
    [1073741824, '1.0 GB'],
    [5 * 1073741824, '5.0 GB'],
  ])('%i bytes show as "%s"', (size, text) => {
    expect(formatSize(size)).toBe(text);
  });
});

describe('paths', () => {
  it.each([
    ['/home/user', '/home'],
    ['/home', '/'],
    ['/', '/'],
    ['/home/user/', '/home'],
    ['', ''],
  ])('the parent of "%s" is "%s"', (cwd, parent) => {
    expect(parentDir(cwd)).toBe(parent);
  });

  it('builds child, renamed and upload paths', () => {
    expect(childPath('/', 'a.txt')).toBe('//a.txt');
    expect(childPath('/srv', 'a.txt')).toBe('/srv/a.txt');
    expect(renamedPath('/srv/old.txt', 'new.txt')).toBe('/srv/new.txt');
    expect(uploadName('/home/ann/pic.png')).toBe('pic.png');
    expect(uploadName('/home/ann/')).toBe('file');
  });

  it.each([
    ['a/b', false],
    ['/', false],
    ['.', false],
    ['..', false],
    ['...', true],
    ['.hidden', true],
    ['a b', true],
  ])('"%s" is accepted as a name: %s', (name, ok) => {
    expect(badEntryName(name) === null).toBe(ok);
  });
});
