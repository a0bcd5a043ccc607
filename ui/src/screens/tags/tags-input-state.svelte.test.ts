import { describe, expect, it } from 'vitest';
import { TagsInputState } from './tags-input-state.svelte';

const key = (name: string) => ({ key: name, preventDefault() {} });

describe('TagsInputState', () => {
  it('keeps the highlight on the list when the owner selects the highlighted entry', () => {
    let selected = $state<string[]>([]);
    const items = ['a', 'b', 'c'].map((t) => ({ id: t, name: t }));
    const tags = new TagsInputState({
      items: () => items,
      selected: {
        get current() {
          return selected;
        },
        set current(value) {
          selected = value;
        },
      },
      limit: () => 25,
      id: () => 'tags',
    });
    tags.onkeydown(key('ArrowDown'));
    tags.onkeydown(key('End'));
    expect(tags.activeDescendant).toBe('tags-listbox-2');
    // The edited record's tags arrive while the list is open.
    selected = ['c'];
    expect(tags.activeDescendant).toBe('tags-listbox-1');
    tags.onkeydown(key('Enter'));
    expect(selected).toEqual(['c', 'b']);
  });
});
