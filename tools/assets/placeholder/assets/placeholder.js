// A minimal page of our own that exercises the command bridge until the web interface is built:
// it forwards a console record, waits for the backend and shows the events it receives.
const bridge = window.__ZEZODOV__;
const app = document.getElementById('app');
app.innerHTML = `
  <header><img src="/halven.svg" alt="HALVEN Control logo" /><h1>HALVEN ZEZODOV</h1></header>
  <main>
    <p>Backend: <span id="status">waiting</span></p>
    <div id="events"></div>
  </main>`;
const status = document.getElementById('status');
const events = document.getElementById('events');

function markReady() {
  status.textContent = 'ready';
  document.body.dataset.ready = 'true';
}

if (bridge) {
  bridge.invoke('plugin:log|log', { level: 3, message: 'placeholder page loaded', location: 'placeholder.js' });
  bridge.listen('backend_ready', (e) => {
    events.textContent += `${e.event} ${JSON.stringify(e.payload)}\n`;
    markReady();
  });
  bridge.invoke('wait_for_backend').then((ready) => ready && markReady(), () => {});
} else {
  status.textContent = 'no bridge';
}
