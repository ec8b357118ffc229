// The loader page's start-up flow: check for an update while showing progress, install one when
// offered, otherwise hand the window over to the hosted application. Runs once the document is
// parsed (the script sits at the end of the body). Uses `check` from the updater client.

const MINIMUM_CHECK_MS = 850;
const CHECK_TIMEOUT_MS = 6000;
const TEXT_SWAP_MS = 120;
const LEAVE_DELAY_MS = 240;
const UPDATE_FOUND_PAUSE_MS = 550;
const RESTART_PAUSE_MS = 650;
const BYTES_PER_MB = 1048576;
const ERROR_TEXT_LIMIT = 140;
// Where the page goes by itself when the shell will not take it to the application.
const FALLBACK_ADDRESS = __QM_FALLBACK_ADDRESS__;

const body = document.body;
const statusLine = document.getElementById("status");
const bar = document.getElementById("bar");
const fill = document.getElementById("fill");
const detail = document.getElementById("detail");
const actions = document.getElementById("actions");
const retry = document.getElementById("retry");
const proceed = document.getElementById("continue");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Overlapping changes: the one started last wins, so an earlier swap that ends later does not
// put its older text back.
let textChange = 0;
function setText(text) {
  const change = ++textChange;
  statusLine.classList.add("swap");
  return sleep(TEXT_SWAP_MS).then(() => {
    if (change !== textChange) return;
    statusLine.textContent = text;
    statusLine.classList.remove("swap");
  });
}

function setMode(mode) {
  bar.dataset.mode = mode;
}

function reset() {
  body.classList.remove("is-error");
  actions.hidden = true;
  detail.textContent = "";
}

const megabytes = (bytes) => (bytes / BYTES_PER_MB).toFixed(1);
const count = (value) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

// `fraction` is undefined when it cannot be known.
function showProgress(fraction, done, total) {
  const sizes = total ? `${megabytes(done)} MB of ${megabytes(total)} MB` : "";
  if (fraction === undefined) {
    detail.textContent = sizes;
    return;
  }
  const percent = Math.min(100, Math.max(0, Math.round(fraction * 100)));
  fill.style.width = `${percent}%`;
  detail.textContent = sizes ? `${sizes} · ${percent}%` : `${percent}%`;
}

// A check that fails or takes too long counts as no update; one that answers after the timer is
// ignored, not cancelled.
function checkWithTimeout() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), CHECK_TIMEOUT_MS);
    const settle = (update) => {
      clearTimeout(timer);
      resolve(update);
    };
    check().then(settle, () => settle(null));
  });
}

async function leave() {
  body.classList.add("leaving");
  await sleep(LEAVE_DELAY_MS);
  try {
    await internals.invoke("enter_app");
  } catch (_) {
    // A replace, so that the loader page does not stay in the history.
    window.location.replace(FALLBACK_ADDRESS);
  }
}

async function install(update) {
  let total = 0;
  let received = 0;
  await update.downloadAndInstall((event) => {
    switch (event && event.event) {
      case "Started":
        total = count(event.data && event.data.contentLength);
        setMode("determinate");
        setText("Downloading update…");
        showProgress(0, 0, total);
        break;
      case "Progress":
        received += count(event.data && event.data.chunkLength);
        showProgress(total ? received / total : undefined, received, total);
        break;
      case "Finished":
        showProgress(1, total, total);
        setMode("indeterminate");
        setText("Preparing to install…");
        break;
    }
  });
  // Where the installer ends the program, nothing below runs.
  setText("Ready — launching the update…");
  await sleep(RESTART_PAUSE_MS);
  await internals.invoke("plugin:process|restart");
}

function showError(error) {
  body.classList.add("is-error");
  const text = String((error && error.message) || error || "Something went wrong");
  setText("Couldn't complete the update");
  // Whole characters: a cut inside a surrogate pair would leave half a character.
  detail.textContent = Array.from(text).slice(0, ERROR_TEXT_LIMIT).join("");
  actions.hidden = false;
}

async function startUp() {
  reset();
  const started = Date.now();
  setMode("indeterminate");
  await setText("Checking for updates…");
  const update = await checkWithTimeout();
  if (!update) {
    const rest = MINIMUM_CHECK_MS - (Date.now() - started);
    if (rest > 0) await sleep(rest);
    await leave();
    return;
  }
  try {
    await setText(`Update found — v${update.version}`);
    await sleep(UPDATE_FOUND_PAUSE_MS);
    await install(update);
  } catch (error) {
    showError(error);
  }
}

retry.addEventListener("click", () => {
  reset();
  setMode("indeterminate");
  startUp();
});
proceed.addEventListener("click", () => {
  leave();
});

startUp();
