// The page reports every outcome of a user action as one line in the toaster of App.
import { toast } from 'svelte-sonner';

export function showSuccess(text: string): void {
  toast.success(text);
}

export function showWarning(text: string): void {
  toast.warning(text);
}

export function showError(text: string): void {
  toast.error(text);
}
