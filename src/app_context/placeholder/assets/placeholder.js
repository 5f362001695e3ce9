// Stand-in page until the interface build lands: shows the screen the native side reports.
const root = document.getElementById("root");
const main = document.createElement("main");
const title = document.createElement("h1");
title.textContent = "QEN Tavik";
const status = document.createElement("p");
status.className = "status";
status.textContent = "Starting local protection";
main.append(title, status);
root.append(main);

const bridge = window.__QEN_TAVIK_BRIDGE__;
if (bridge) {
  bridge.invoke("desktop_get_shell_view", {}).then(
    (view) => { status.textContent = `Screen: ${view}`; },
    () => {},
  );
}
