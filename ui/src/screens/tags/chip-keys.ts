// What a released key does to the chips of the tags input. It runs after the key's own effect on
// the text, so a Backspace that deletes the last character also reaches the chips.

export interface ChipKeyInput {
  key: string;
  /** The input's selection begins and ends at position 0. */
  caretAtStart: boolean;
  inputEmpty: boolean;
  chipCount: number;
  /** The active chip, or null. */
  active: number | null;
}

export interface ChipKeyOutcome {
  active: number | null;
  /** Position of the chip to remove, when the key removes one. */
  remove: number | null;
  /** The key empties the input text. */
  clearInput: boolean;
}

export function chipKey({ key, caretAtStart, inputEmpty, chipCount, active }: ChipKeyInput): ChipKeyOutcome {
  const current = active !== null && active >= 0 && active < chipCount ? active : null;
  const last = chipCount > 0 ? chipCount - 1 : null;
  const none: ChipKeyOutcome = { active: null, remove: null, clearInput: false };

  switch (key) {
    case 'Enter':
      return { active, remove: null, clearInput: true };
    case 'Backspace':
      if (!caretAtStart) return none;
      if (current === null) return { ...none, active: last };
      return { ...none, active: current > 0 ? current - 1 : null, remove: current };
    case 'Delete':
      if (!caretAtStart || !inputEmpty || current === null) return none;
      // The chip that moves into the removed one's place becomes active; past the end none is.
      return { ...none, active: current < chipCount - 1 ? current : null, remove: current };
    case 'ArrowLeft':
      if (!caretAtStart) return none;
      if (current === null) return { ...none, active: last };
      return { ...none, active: Math.max(0, current - 1) };
    case 'ArrowRight':
      if (!caretAtStart || !inputEmpty || current === null) return none;
      return { ...none, active: current + 1 < chipCount ? current + 1 : null };
    default:
      return none;
  }
}

/** Keys that do not open the closed suggestion list. */
const NON_OPENING = new Set([
  'Enter',
  'Escape',
  'Tab',
  'ArrowLeft',
  'ArrowRight',
  'Shift',
  'Control',
  'Alt',
  'Meta',
  'CapsLock',
  ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`),
]);

/** Whether pressing `key` in the input opens the closed suggestion list. */
export function keyOpensList(key: string, inputEmpty: boolean): boolean {
  if (NON_OPENING.has(key)) return false;
  if (key === 'Backspace' && inputEmpty) return false;
  return true;
}

/** Where a list-navigation key moves the highlight; null for keys that do not navigate. */
export function moveHighlight(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  const clamp = (i: number) => Math.min(count - 1, Math.max(0, i));
  switch (key) {
    case 'ArrowDown':
      return clamp(index + 1);
    case 'ArrowUp':
      return clamp(index - 1);
    case 'PageDown':
      return clamp(index + 10);
    case 'PageUp':
      return clamp(index - 10);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
