// The page side of the updater: `check` and the `Update` it returns.

// Headers go out as [name, value] pairs the way a browser would send them: names in lower case,
// a repeated name merged into one value joined by ", ".
function withNormalisedHeaders(options) {
  const out = { ...options };
  if (out.headers) out.headers = Array.from(new Headers(out.headers).entries());
  return out;
}

class Update extends Resource {
  constructor(record) {
    super(record.rid);
    this.available = true;
    this.currentVersion = record.currentVersion;
    this.version = record.version;
    this.date = record.date;
    this.body = record.body;
    this.rawJson = record.rawJson;
    this.downloadedBytes = undefined;
  }

  async download(onEvent, options) {
    const args = withNormalisedHeaders(options);
    const channel = new Channel();
    if (onEvent) channel.onmessage = onEvent;
    const rid = await internals.invoke("plugin:updater|download", { onEvent: channel, rid: this.rid, ...args });
    this.downloadedBytes = new Resource(rid);
  }

  async install() {
    if (!this.downloadedBytes) throw new Error("Update.install called before Update.download");
    await internals.invoke("plugin:updater|install", {
      updateRid: this.rid,
      bytesRid: this.downloadedBytes.rid,
    });
    this.downloadedBytes = undefined;
  }

  async downloadAndInstall(onEvent, options) {
    const args = withNormalisedHeaders(options);
    const channel = new Channel();
    if (onEvent) channel.onmessage = onEvent;
    await internals.invoke("plugin:updater|download_and_install", { onEvent: channel, rid: this.rid, ...args });
  }

  async close() {
    if (this.downloadedBytes) await this.downloadedBytes.close();
    this.downloadedBytes = undefined;
    await super.close();
  }
}

async function check(options) {
  const record = await internals.invoke("plugin:updater|check", { ...withNormalisedHeaders(options) });
  return record ? new Update(record) : null;
}
