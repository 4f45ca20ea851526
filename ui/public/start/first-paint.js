// Reports the splash's first paint, which the shell waits for to show the
// window. A plain script at the end of the body runs once the stylesheets have
// loaded and the splash is in the document, without waiting for the page's
// modules; two animation frames on, the splash is on screen.
(function () {
  // The log window shares this page without its splash; nothing waits for its paint.
  if (new URLSearchParams(location.search).get("window") === "logs") return;
  // The language the page last ran in, so an English user's splash is English from its first paint.
  try {
    if (localStorage.getItem("vq.lang") === "en") {
      var label = "Loading Zarvo Client";
      document.documentElement.lang = "en";
      var splash = document.getElementById("splash");
      var text = splash && splash.querySelector(".splash-label");
      if (text) text.textContent = label;
      var bar = splash && splash.querySelector(".splash-bar");
      if (bar) bar.setAttribute("aria-label", label);
    }
  } catch (e) {
    /* no storage: the splash stays in its written language */
  }
  var url = location.protocol === "app:" ? "ipc://localhost/log_frontend" : "/ipc/log_frontend";
  var report = function () {
    fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ level: "info", message: "first paint" }),
    }).catch(function () {
      /* the shell shows the window after a while without it */
    });
  };
  requestAnimationFrame(function () {
    requestAnimationFrame(report);
  });
})();
