// The log window shares the launcher's page but never shows its splash. A file
// of its own, not inline: the page's security policy runs only its own files.
if (new URLSearchParams(location.search).get("window") === "logs") document.documentElement.classList.add("logswin-root");
