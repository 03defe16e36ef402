import { expect, it } from 'vitest';
import { workspaceIdFromSearch } from './page';

it.each([
  ['', null],
  ['?workspace=', null],
  ['?other=1', null],
  ['?workspace=6f1c2b7e-0d3a-4c55-9e0b-7a1f2d3c4b5a', '6f1c2b7e-0d3a-4c55-9e0b-7a1f2d3c4b5a'],
  ['?workspace=a%26b%3Dc%20d%2F%3F', 'a&b=c d/?'],
  ['?workspace=w1&workspace=w2', 'w1'],
])('workspace of %j is %j', (search, id) => {
  expect(workspaceIdFromSearch(search)).toBe(id);
});
