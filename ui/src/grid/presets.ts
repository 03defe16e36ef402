// The six layouts a grid page can take.

export type PresetKey = 'single' | 'cols-2' | 'rows-2' | 'cols-3' | 'grid-2x2' | 'focus-right';

export interface GridPreset {
  label: string;
  cells: number;
  template: { columns: string; rows: string };
  areas?: string[];
}

export const gridPresets: Record<PresetKey, GridPreset> = {
  single: { label: 'Single', cells: 1, template: { columns: '1fr', rows: '1fr' } },
  'cols-2': { label: '2 Columns', cells: 2, template: { columns: '1fr 1fr', rows: '1fr' } },
  'rows-2': { label: '2 Rows', cells: 2, template: { columns: '1fr', rows: '1fr 1fr' } },
  'cols-3': { label: '3 Columns', cells: 3, template: { columns: '1fr 1fr 1fr', rows: '1fr' } },
  'grid-2x2': { label: '2×2 Grid', cells: 4, template: { columns: '1fr 1fr', rows: '1fr 1fr' } },
  'focus-right': {
    label: 'Focus + Side',
    cells: 3,
    template: { columns: '2fr 1fr', rows: '1fr 1fr' },
    areas: ['1 / 1 / 3 / 2', '1 / 2 / 2 / 3', '2 / 2 / 3 / 3'],
  },
};

export const gridPresetOrder: PresetKey[] = ['single', 'cols-2', 'rows-2', 'cols-3', 'grid-2x2', 'focus-right'];

export const pageColors = ['#96a876', '#7094a8', '#d4a43a', '#a87094', '#70a894', '#d0614e'];

export function isPresetKey(key: unknown): key is PresetKey {
  return typeof key === 'string' && Object.hasOwn(gridPresets, key);
}

type Rect = [number, number, number, number, number?];

/** Icon rectangles (x, y, width, height, radius when not the default). */
export const presetIcons: Record<PresetKey, { small: Rect[]; large: Rect[] }> = {
  single: { small: [[1, 1, 14, 14]], large: [[2, 2, 20, 20]] },
  'cols-2': { small: [[1, 1, 6.5, 14], [8.5, 1, 6.5, 14]], large: [[2, 2, 9, 20], [13, 2, 9, 20]] },
  'rows-2': { small: [[1, 1, 14, 6.5], [1, 8.5, 14, 6.5]], large: [[2, 2, 20, 9], [2, 13, 20, 9]] },
  'cols-3': {
    small: [[1, 1, 4, 14], [6, 1, 4, 14], [11, 1, 4, 14]],
    large: [[2, 2, 6, 20, 1.5], [9, 2, 6, 20, 1.5], [16, 2, 6, 20, 1.5]],
  },
  'grid-2x2': {
    small: [[1, 1, 6.5, 6.5], [8.5, 1, 6.5, 6.5], [1, 8.5, 6.5, 6.5], [8.5, 8.5, 6.5, 6.5]],
    large: [[2, 2, 9, 9], [13, 2, 9, 9], [2, 13, 9, 9], [13, 13, 9, 9]],
  },
  'focus-right': {
    small: [[1, 1, 9, 14], [11, 1, 4, 6.5], [11, 8.5, 4, 6.5]],
    large: [[2, 2, 13, 20], [17, 2, 5, 9, 1.5], [17, 13, 5, 9, 1.5]],
  },
};
