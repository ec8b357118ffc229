// An object the shell keeps for this page between calls, named by its resource id.
class Resource {
  #rid;

  constructor(rid) {
    this.#rid = rid;
  }

  get rid() {
    return this.#rid;
  }

  async close() {
    return internals.invoke("plugin:resources|close", { rid: this.rid });
  }
}
