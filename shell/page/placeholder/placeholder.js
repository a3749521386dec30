// Shows whether the desktop bridge answers, so the placeholder still proves the host works.
const status = document.getElementById('status');
document.documentElement.dataset.moduleLoaded = 'true';
if (window.vardelBridge) {
  window.vardelBridge.invoke('load_snapshot', {}).then(
    () => { status.dataset.bridge = 'answered'; },
    (error) => { status.dataset.bridge = 'rejected'; status.title = String(error); },
  );
}
