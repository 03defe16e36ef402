// The terminal palettes of the dark and light themes.
import type { ITheme } from '@xterm/xterm';

export const darkTheme: ITheme = {
  background: '#141210',
  foreground: '#ece5da',
  cursor: '#96a876',
  selectionBackground: '#3d3832',
  black: '#1a1816',
  red: '#d0614e',
  green: '#96a876',
  yellow: '#d4a43a',
  blue: '#7094a8',
  magenta: '#a87094',
  cyan: '#70a894',
  white: '#ece5da',
  brightBlack: '#8a7e72',
  brightRed: '#e07060',
  brightGreen: '#a8ba88',
  brightYellow: '#e0b84a',
  brightBlue: '#82a6ba',
  brightMagenta: '#ba82a6',
  brightCyan: '#82baa6',
  brightWhite: '#f4ede4',
};

export const lightTheme: ITheme = {
  background: '#faf7f2',
  foreground: '#2c2520',
  cursor: '#6b7f4e',
  selectionBackground: '#d4cdc2',
  black: '#2c2520',
  red: '#b04438',
  green: '#6b7f4e',
  yellow: '#a08930',
  blue: '#4a7a8a',
  magenta: '#7a4a6a',
  cyan: '#4a7a6a',
  white: '#f5f0e8',
  brightBlack: '#8a7e72',
  brightRed: '#c45548',
  brightGreen: '#7d9160',
  brightYellow: '#b09940',
  brightBlue: '#5a8a9a',
  brightMagenta: '#8a5a7a',
  brightCyan: '#5a8a7a',
  brightWhite: '#faf7f2',
};

export function paletteFor(resolved: 'dark' | 'light'): ITheme {
  return resolved === 'dark' ? darkTheme : lightTheme;
}
