import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { forwardConsole } from './lib/forward-console';

forwardConsole();

export default mount(App, { target: document.getElementById('app')! });
