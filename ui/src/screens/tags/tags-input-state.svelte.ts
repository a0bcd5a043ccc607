// The tags input: the chips of the selected tags, the typed text, the suggestion list and what
// the keyboard does to them. The selection belongs to the screen that owns the field; this reads
// and writes it through `selected`, so a change on either side shows on the other.
import { chipKey, keyOpensList, moveHighlight } from './chip-keys';
import { suggestionsFor, type Suggestion, type TagItem } from './tag-matcher';

export interface TagsInputStateOptions {
  /** The entries that may be chosen; reactive. */
  items: () => readonly TagItem[];
  /** The selected ids in the order they were picked; never the same id twice. */
  selected: { current: string[] };
  /** The largest number of suggestions shown; reactive. */
  limit: () => number;
  /** The element id of the text input; reactive. */
  id: () => string | undefined;
}

export class TagsInputState {
  /** What has been typed and not yet picked. */
  text = $state('');
  /** Whether the suggestion list shows. */
  open = $state(false);
  /** The active chip's position, or null. */
  active = $state<number | null>(null);
  /** The suggestion list's element while it shows. */
  listElement = $state<HTMLElement | undefined>();

  readonly listId: string;
  readonly suggestions: Suggestion[];
  /** The highlighted suggestion's position; it stays on the list when the list gets shorter. */
  readonly highlighted: number;

  #options: TagsInputStateOptions;
  #highlight = $state(0);

  constructor(options: TagsInputStateOptions) {
    this.#options = options;
    this.listId = $derived(`${options.id() ?? 'tags'}-listbox`);
    this.suggestions = $derived(suggestionsFor(options.items(), options.selected.current, this.text, options.limit()));
    this.highlighted = $derived(Math.min(this.#highlight, this.suggestions.length - 1));
  }

  get selected(): string[] {
    return this.#options.selected.current;
  }

  /** The option the input points assistive technology at, while the list shows one. */
  get activeDescendant(): string | undefined {
    return this.open && this.suggestions.length > 0 ? this.optionId(this.highlighted) : undefined;
  }

  nameOf(tagId: string): string {
    return this.#options.items().find((item) => item.id === tagId)?.name ?? tagId;
  }

  optionId(index: number): string {
    return `${this.listId}-${index}`;
  }

  /** The pointer moved over the entry at `index`. */
  hover(index: number): void {
    this.#highlight = index;
  }

  pick(suggestion: Suggestion): void {
    const value = suggestion.kind === 'new' ? suggestion.text : suggestion.item.id;
    // An empty new tag is never added; a tag that is already there is not added twice.
    const addable = !(suggestion.kind === 'new' && value === '');
    if (addable && !this.selected.includes(value)) this.#options.selected.current = [...this.selected, value];
    this.text = '';
    this.#highlight = 0;
  }

  removeAt(index: number): void {
    this.#options.selected.current = this.selected.filter((_, i) => i !== index);
  }

  onkeydown(event: Pick<KeyboardEvent, 'key' | 'preventDefault'>): void {
    if (!this.open) {
      if (keyOpensList(event.key, this.text === '')) {
        this.#openList();
        // The key that opens the list does not also move the highlight.
        if (moveHighlight(event.key, 0, 1) !== null) event.preventDefault();
      }
      return; // Enter is not taken here, so it submits the surrounding form.
    }
    switch (event.key) {
      case 'Escape':
        event.preventDefault();
        this.open = false;
        return;
      case 'Tab':
        this.open = false;
        return;
      case 'Enter': {
        event.preventDefault();
        const suggestion = this.suggestions[this.highlighted];
        if (suggestion) this.pick(suggestion);
        return;
      }
    }
    const next = moveHighlight(event.key, this.highlighted, this.suggestions.length);
    if (next !== null) {
      event.preventDefault();
      this.#highlight = next;
      this.#scrollHighlightIntoView();
    }
  }

  /** A key was released in `input`, after its own effect on the text. */
  onkeyup(key: string, input: Pick<HTMLInputElement, 'selectionStart' | 'selectionEnd'>): void {
    const outcome = chipKey({
      key,
      caretAtStart: input.selectionStart === 0 && input.selectionEnd === 0,
      inputEmpty: this.text === '',
      chipCount: this.selected.length,
      active: this.active,
    });
    if (outcome.remove !== null) this.removeAt(outcome.remove);
    if (outcome.clearInput) this.text = '';
    this.active = outcome.active;
  }

  oninput(): void {
    this.#highlight = 0;
    if (!this.open) this.open = true;
  }

  onblur(): void {
    this.active = null;
    this.open = false;
  }

  #openList() {
    this.open = true;
    this.#highlight = 0;
  }

  #scrollHighlightIntoView() {
    queueMicrotask(() =>
      this.listElement
        ?.querySelector(`#${CSS.escape(this.optionId(this.highlighted))}`)
        ?.scrollIntoView({ block: 'nearest' }),
    );
  }
}
