// Class lists shared by the form-like screens so their buttons, cards and fields look alike.
// A button whose work is running is marked disabled and busy: faded, with the progress cursor.
const busyLook = 'aria-disabled:opacity-60 aria-busy:cursor-progress';
export const outlineButton =
  'inline-flex items-center justify-center gap-2 rounded-md border border-border bg-white px-3 py-2 text-sm font-medium shadow-xs hover:bg-muted focus-visible:ring-2 focus-visible:ring-brand/40 focus-visible:outline-none ' +
  busyLook;
export const smallOutlineButton =
  'inline-flex items-center justify-center gap-1.5 rounded-md border border-border bg-white px-2.5 py-1.5 text-xs font-medium shadow-xs hover:bg-muted focus-visible:ring-2 focus-visible:ring-brand/40 focus-visible:outline-none ' +
  busyLook;
export const primaryButton =
  'inline-flex items-center justify-center gap-2 rounded-md bg-brand px-4 py-2 text-sm font-medium text-white shadow-xs hover:bg-brand/90 focus-visible:ring-2 focus-visible:ring-brand/40 focus-visible:outline-none ' +
  busyLook;
export const card = 'rounded-xl border border-border bg-card shadow-sm';
export const textField =
  'h-9 w-full rounded-md border border-border bg-white px-3 text-sm shadow-xs outline-none placeholder:text-muted-foreground focus:ring-2 focus:ring-brand/30';
export const label = 'text-sm font-medium leading-none';
export const help = 'text-xs text-muted-foreground';
