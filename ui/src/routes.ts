import type { Component } from 'svelte';
import ConnectionList from './screens/list/ConnectionList.svelte';
import ConnectionForm from './screens/form/ConnectionForm.svelte';
import ConnectionView from './screens/view/ConnectionView.svelte';
import LoadScreen from './screens/load/LoadScreen.svelte';

// Tried in order, without regard to case and with an optional trailing "/". `/` and `*` are two
// routes on purpose: moving between them replaces the screen.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export const routes: { [path: string]: Component<any> } = {
  '/': ConnectionList,
  '/edit/create': ConnectionForm,
  '/edit/:id': ConnectionForm,
  '/view/:id': ConnectionView,
  '/load': LoadScreen,
  '*': ConnectionList,
};
