import { describe, expect, it } from 'vitest';
import { chipKey, keyOpensList, moveHighlight, type ChipKeyInput } from './chip-keys';

const at = (over: Partial<ChipKeyInput>): ChipKeyInput => ({
  key: 'x',
  caretAtStart: true,
  inputEmpty: true,
  chipCount: 3,
  active: null,
  ...over,
});

describe('chip keys', () => {
  it.each<[string, Partial<ChipKeyInput>, number | null, number | null]>([
    // [case, input, active after, removed chip]
    ['Backspace with no chips changes nothing', { key: 'Backspace', chipCount: 0 }, null, null],
    ['the first Backspace marks the last chip', { key: 'Backspace' }, 2, null],
    ['the next Backspace removes it and marks the one before', { key: 'Backspace', active: 2 }, 1, 2],
    ['Backspace on the first chip removes it and marks none', { key: 'Backspace', active: 0 }, null, 0],
    ['Backspace away from the start clears the mark', { key: 'Backspace', active: 1, caretAtStart: false }, null, null],
    ['Delete removes the active chip and keeps its place', { key: 'Delete', active: 1 }, 1, 1],
    ['Delete of the last chip leaves none marked', { key: 'Delete', active: 2 }, null, 2],
    ['Delete of the only chip leaves none marked', { key: 'Delete', active: 0, chipCount: 1 }, null, 0],
    ['Delete with text in the input only clears the mark', { key: 'Delete', active: 1, inputEmpty: false }, null, null],
    ['Delete without an active chip does nothing', { key: 'Delete' }, null, null],
    ['left arrow marks the last chip first', { key: 'ArrowLeft' }, 2, null],
    ['left arrow moves to the chip before', { key: 'ArrowLeft', active: 2 }, 1, null],
    ['left arrow stays on the first chip', { key: 'ArrowLeft', active: 0 }, 0, null],
    ['left arrow works with text after the caret', { key: 'ArrowLeft', inputEmpty: false }, 2, null],
    [
      'left arrow away from the start clears the mark',
      { key: 'ArrowLeft', active: 1, caretAtStart: false },
      null,
      null,
    ],
    ['right arrow moves to the next chip', { key: 'ArrowRight', active: 0 }, 1, null],
    ['right arrow past the last chip marks none', { key: 'ArrowRight', active: 2 }, null, null],
    [
      'right arrow with text in the input clears the mark',
      { key: 'ArrowRight', active: 0, inputEmpty: false },
      null,
      null,
    ],
    ['any other key clears the mark', { key: 'a', active: 1 }, null, null],
    ['Shift alone clears the mark', { key: 'Shift', active: 1 }, null, null],
  ])('%s', (_, input, active, remove) => {
    const outcome = chipKey(at(input));
    expect(outcome.active).toBe(active);
    expect(outcome.remove).toBe(remove);
    expect(outcome.clearInput).toBe(false);
  });

  it('Enter empties the input and keeps the active chip', () => {
    expect(chipKey(at({ key: 'Enter', active: 1, inputEmpty: false, caretAtStart: false }))).toEqual({
      active: 1,
      remove: null,
      clearInput: true,
    });
  });

  it('a mark left past the end after Delete acts as none for the next keys', () => {
    // Two chips, the second deleted: one chip is left and nothing is marked.
    const afterDelete = chipKey(at({ key: 'Delete', active: 1, chipCount: 2 }));
    expect(afterDelete.active).toBeNull();
    expect(chipKey(at({ key: 'Backspace', chipCount: 1, active: afterDelete.active }))).toMatchObject({
      active: 0,
      remove: null,
    });
    // An out-of-range position given directly is treated the same way.
    expect(chipKey(at({ key: 'ArrowLeft', chipCount: 1, active: 1 })).active).toBe(0);
  });
});

describe('the closed suggestion list', () => {
  it.each([
    ['Enter', false, false],
    ['Escape', false, false],
    ['Tab', false, false],
    ['ArrowLeft', false, false],
    ['ArrowRight', true, false],
    ['Shift', false, false],
    ['CapsLock', false, false],
    ['F5', false, false],
    ['F12', false, false],
    ['Backspace', true, false],
    ['Backspace', false, true],
    ['Delete', true, true],
    ['ArrowDown', true, true],
    ['ArrowUp', true, true],
    ['a', true, true],
    ['F', true, true],
  ])('opens on %s (input empty: %s): %s', (key, empty, opens) => {
    expect(keyOpensList(key, empty)).toBe(opens);
  });
});

describe('the highlight', () => {
  it.each([
    ['ArrowDown', 0, 1],
    ['ArrowDown', 29, 29],
    ['ArrowUp', 0, 0],
    ['ArrowUp', 5, 4],
    ['PageDown', 3, 13],
    ['PageDown', 25, 29],
    ['PageUp', 12, 2],
    ['PageUp', 4, 0],
    ['Home', 17, 0],
    ['End', 2, 29],
  ])('%s from %i of 30 goes to %i', (key, from, to) => {
    expect(moveHighlight(key, from, 30)).toBe(to);
  });

  it('ignores keys that do not navigate and lists without entries', () => {
    expect(moveHighlight('a', 3, 30)).toBeNull();
    expect(moveHighlight('ArrowDown', 0, 0)).toBeNull();
  });
});
