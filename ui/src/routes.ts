import type { Component } from 'svelte';
import ConnectionList from './screens/list/ConnectionList.svelte';
import RoutePlaceholder from './lib/app/RoutePlaceholder.svelte';

// Tried in order, without regard to case and with an optional trailing "/". `/` and `*` are two
// routes on purpose: moving between them replaces the screen.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export const routes: { [path: string]: Component<any> } = {
  '/': ConnectionList,
  '/edit/create': RoutePlaceholder,
  '/edit/:id': RoutePlaceholder,
  '/view/:id': RoutePlaceholder,
  '/load': RoutePlaceholder,
  '*': ConnectionList,
};
