"""The scenarios that a page of the hosted application drives by itself, as one table for both
engines: tests/e2e/test_scenarios.py plays it against the GTK build under Xvfb, and
tests/windows/real/run_table.py plays it, unchanged, against quillmate.exe installed on Windows
with the Evergreen WebView2 runtime.

A row reaches the program only through its page (the hosted-application stand-in's /control
channel: the page runs what the row pushes and posts values back) and reads what happened from
the page and from the stand-in's log. What the system was asked to open is checked only where the
platform lets a test see it (a `Driver` whose `opened()` is None cannot).

A driver gives:
    hosted_origin, foreign_origin      the stand-in's two names (the second counts as another host)
    push(action), control(path, body)  the stand-in's control channel
    wait_report(marker, timeout, what) the value the page posted under `marker`
    requests()                         the stand-in's log, one dict a request
    opened()                           what the program handed to the system, or None
    downloaded(name)                   whether the download folder holds `name`, or None
    user                               a person at the window, or None where the platform gives
                                       the test none (see below)

A user gives:
    click(element_id)                  a real pointer click: the engine sees a user's gesture
    type(text)                         keys into what has the focus
    windows()                          how many windows of the program are shown
    close_window()                     the main window's close button
    answer_page(leave)                 the page's "leave this page?" question, answered
    print_to_file()                    the system's print dialog, answered with a file; the path
"""
import json
import time

# How long the page is given to leave after a navigation the filter must stop: a navigation that
# got through would have replaced the document well within it.
SETTLE = 1.5


class Problem(AssertionError):
    pass


def expect(condition, message):
    if not condition:
        raise Problem(message)


def wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise Problem(f"timed out after {timeout}s waiting for {what}")


def value(driver, expression, timeout=15):
    """What `expression` (a value or a promise) comes to in the page: {"ok": v} or {"error": text}."""
    marker = f"t{time.monotonic_ns()}"
    script = (f"Promise.resolve().then(() => ({expression}))"
              ".then(v => ({ok: v === undefined ? null : v}), e => ({error: String(e && e.message || e)}))"
              f".then(v => fetch('/control/report', {{method: 'POST', body: JSON.stringify({{m: '{marker}', v}})}}))")
    driver.push({"eval": script})
    return driver.wait_report(marker, timeout, what=f"the page's answer to {expression}")


def where(driver, timeout=15):
    return value(driver, "location.pathname + location.search", timeout)["ok"]


def arrived(driver, target):
    """Whether the page now is `target`; an answer lost to a page that was just leaving is a no."""
    try:
        return where(driver, timeout=3) == target
    except AssertionError:
        return False


def paths(driver, prefix):
    return [r for r in driver.requests() if r.get("path", "").startswith(prefix)]


def fresh_page(driver, row):
    """A new sign-in page for each row: nothing a row leaves in the page reaches the next."""
    target = f"/login?table={row}"
    driver.push({"eval": f"location.replace({json.dumps(target)})"})
    wait(lambda: arrived(driver, target), 30, f"the page {target}")


def opened_address(driver, address):
    opened = driver.opened()
    if opened is not None:
        expect(address in opened, f"{address} was not handed to the system: {opened}")


def press(driver, element_id):
    """A click that counts as the user's where the driver has a user (an engine may refuse a new
    window to a script's click); the page's own click elsewhere."""
    if driver.user:
        driver.user.click(element_id)
    else:
        driver.push({"click": element_id})


def add_control(driver, element_id, tag, attributes, on_click=None):
    """A link or button of the page at a place of its own (a real click must land on it)."""
    script = (f"const e = document.createElement({json.dumps(tag)}); e.id = {json.dumps(element_id)};"
              f" e.textContent = {json.dumps(element_id)};"
              " e.style.cssText = 'position:fixed;top:8px;left:8px;width:160px;height:32px;display:block';"
              f" for (const [k, v] of Object.entries({json.dumps(attributes)})) e.setAttribute(k, v);")
    if on_click:
        script += f" e.addEventListener('click', () => {{ {on_click} }});"
    script += " document.body.append(e);"
    driver.push({"eval": script})
    wait(lambda: value(driver, f"!!document.getElementById({json.dumps(element_id)})") == {"ok": True}, 15,
         f"the page's {element_id}")


def report_script(marker, expression):
    return (f"fetch('/control/report', {{method: 'POST', body: JSON.stringify({{m: {json.dumps(marker)},"
            f" v: ({expression})}})}});")


def windows_settle(driver, count, what):
    if driver.user:
        wait(lambda: driver.user.windows() == count, 15, what)


# --- the rows ----------------------------------------------------------------------------------

def last_transport(driver):
    """How the page's last call went, as its script reports it: "scheme" or "message"."""
    return value(driver, "window.__SHELL_INTERNALS__.callTransports().slice(-1).map(t => t.via)[0]")


def call_over_the_scheme(driver):
    answer = value(driver, "window.__SHELL__.window.getCurrentWindow().minimize()")
    expect(answer == {"ok": None}, f"minimize answered {answer}")
    # Answered over messages, the scheme would not have worked: that is this row's failure.
    via = last_transport(driver)
    expect(via == {"ok": "scheme"}, f"the call went by {via}, not over the custom scheme")


def refused_call(driver):
    answer = value(driver, "window.__SHELL__.core.invoke('plugin:window|maximize')")
    expect(answer == {"error": "Command plugin:window|maximize not allowed by ACL"}, f"maximize answered {answer}")


def calls_over_messages(driver):
    # A header value fetch() cannot send fails the scheme request in the page itself: the page's
    # script then sends this call and every later one over the message channel.
    switched = value(driver, "window.__SHELL__.core.invoke('plugin:window|minimize', {}, "
                             "{headers: {'X-Table': 'a\\nb'}})")
    expect(switched == {"ok": None}, f"the call sent again as a message answered {switched}")
    via = last_transport(driver)
    expect(via == {"ok": "message"}, f"the call went by {via}, not over the message channel")
    again = value(driver, "window.__SHELL__.window.getCurrentWindow().minimize()")
    expect(again == {"ok": None}, f"a later call answered {again}")
    refused = value(driver, "window.__SHELL__.core.invoke('plugin:window|maximize')")
    expect(refused == {"error": "Command plugin:window|maximize not allowed by ACL"},
           f"a refused call over messages answered {refused}")


def events_need_a_grant(driver):
    # The hosted application is granted four window calls; listening is not among them.
    answer = value(driver, "window.__SHELL__.event.listen('table', () => {})")
    expect(answer == {"error": "Command plugin:event|listen not allowed by ACL"}, f"listen answered {answer}")


def same_host_link(driver):
    driver.push({"click": "same-host"})
    wait(lambda: arrived(driver, "/links"), 20, "the same-host page")


def foreign_link(driver):
    before = len(paths(driver, "/outside"))
    driver.push({"click": "foreign"})
    time.sleep(SETTLE)
    expect(where(driver).startswith("/login?table="), f"the window left for {where(driver)}")
    expect(len(paths(driver, "/outside")) == before, "the window itself asked the foreign host for the page")
    opened_address(driver, driver.foreign_origin + "/outside?from=quillmate")


def script_navigation_to_another_host(driver):
    code = f"table-{time.monotonic_ns()}"
    address = f"{driver.foreign_origin}/once?code={code}"
    driver.push({"eval": f"location.href = {json.dumps(address)}"})
    time.sleep(SETTLE)
    expect(where(driver).startswith("/login?table="), f"the window left for {where(driver)}")
    # A one-time address the window asked for would be used up before the browser got it.
    expect([r for r in paths(driver, "/once") if code in r.get("query", "")] == [],
           "the window itself asked the foreign host for the one-time address")
    opened_address(driver, address)


def unique_name(stem):
    """A file name no earlier run left behind: a leftover file can never pass a row."""
    return f"{stem}-{time.time_ns()}.pdf"


def document_link(driver, name, inline):
    """Points the page's PDF link at a document of `name`, as an attachment or to be shown."""
    address = f"/download?name={name}&type=application/pdf" + ("&inline=1" if inline else "")
    value(driver, f"document.getElementById('pdf').href = {json.dumps(address)}")
    return address


def check_downloaded_and_kept(driver, name, typed):
    wait(lambda: [r for r in paths(driver, "/download") if name in r.get("query", "")], 15, "the document's request")
    time.sleep(SETTLE)
    expect(where(driver).startswith("/login?table="), f"the window left for {where(driver)}")
    kept = value(driver, "document.querySelector('input').value")
    expect(kept == {"ok": typed}, f"what the user typed became {kept}")
    if driver.downloaded(name) is not None:
        wait(lambda: driver.downloaded(name), 15, f"{name} in the download folder")
    opened = driver.opened()
    if opened is not None:
        wait(lambda: [o for o in driver.opened() if o.endswith(name)], 15,
             "the downloaded document handed to the system")


def attachment(driver):
    typed = f"typed {time.monotonic_ns()}"
    value(driver, f"document.querySelector('input').value = {json.dumps(typed)}")
    name = unique_name("report")
    document_link(driver, name, inline=False)
    driver.push({"click": "pdf"})
    check_downloaded_and_kept(driver, name, typed)


def same_host_inline_pdf(driver):
    # A PDF of the application's own host that the engine would show in place of the
    # application: downloaded and handed to the system's reader, and the page stays.
    typed = f"typed {time.monotonic_ns()}"
    value(driver, f"document.querySelector('input').value = {json.dumps(typed)}")
    name = unique_name("scan")
    document_link(driver, name, inline=True)
    driver.push({"click": "pdf"})
    check_downloaded_and_kept(driver, name, typed)


def offline_screen_and_return(driver):
    row = f"table{time.monotonic_ns()}"
    address = f"/flaky?id={row}&drop=1000"
    driver.push({"eval": f"location.href = {json.dumps(address)}"})
    wait(lambda: [r for r in paths(driver, "/flaky") if row in r.get("query", "")], 30, "the failed page's request")
    # From now on the page answers; only the program's screen asks for it again, on its timer.
    driver.control("restore", {"id": row})
    back = value(driver, "document.getElementById('back-again').textContent", timeout=90)
    expect(back == {"ok": "Back again"}, f"the page that came back says {back}")
    expect(where(driver) == address, f"the window came back to {where(driver)}")


def same_host_link_in_a_new_window(driver):
    typed = f"typed {time.monotonic_ns()}"
    value(driver, f"document.querySelector('input').value = {json.dumps(typed)}")
    marker = f"p{time.monotonic_ns()}"
    add_control(driver, "new-window-link", "a", {"target": "_blank", "href": f"/popup?m={marker}&close=1"})
    press(driver, "new-window-link")
    seen = driver.wait_report(marker, 20, "the page in the new window")
    expect(seen.get("path") == "/popup", f"the new window saw {seen}")
    # The hosted application is where it was, with what was typed.
    expect(where(driver).startswith("/login?table="), f"the main window left for {where(driver)}")
    kept = value(driver, "document.querySelector('input').value")
    expect(kept == {"ok": typed}, f"what the user typed became {kept}")
    windows_settle(driver, 1, "the new window to close itself")


def a_page_in_a_window_of_its_own(driver):
    marker = f"p{time.monotonic_ns()}"
    add_control(driver, "open-page", "button", {}, f"window.popup = window.open('/popup?m={marker}', 'page', 'width=480,height=360');")
    press(driver, "open-page")
    seen = driver.wait_report(marker, 20, "the page in the new window")
    expect({k: seen.get(k) for k in ("path", "opener")} == {"path": "/popup", "opener": True},
           f"the new window saw {seen}")
    windows_settle(driver, 2, "the new window")
    # No page permissions there: grants name the main window. An engine that gives the window the
    # opener's scripts gets its calls no answer, over either transport.
    call = value(driver, "window.popup.__SHELL__ ? Promise.race(["
                         "window.popup.__SHELL__.core.invoke('plugin:window|minimize').then(v => ({answered: v}), e => 'refused'),"
                         " new Promise(done => setTimeout(() => done('no answer'), 3000))]) : 'no shell'", timeout=20)
    expect(call["ok"] in ("no shell", "no answer", "refused"), f"a call from the new window answered {call}")
    closed = value(driver, "new Promise(done => { window.popup.close();"
                           " const t = setInterval(() => { if (window.popup.closed) { clearInterval(t); done(true); } }, 50); })")
    expect(closed == {"ok": True}, f"window.close() of the new window answered {closed}")
    windows_settle(driver, 1, "the new window to close")
    expect(where(driver).startswith("/login?table="), f"the main window left for {where(driver)}")


def print_popup(driver):
    # The common print pattern: a blank window, written by the page, printed and closed.
    marker = f"w{time.monotonic_ns()}"
    printed = f"printed{time.monotonic_ns()}"
    write = ("const w = window.open(''); window.sheet = w;"
             " if (w) { w.document.write('<title>Invoice 7</title><p>Invoice 7: vaccination, Bella</p>');"
             " w.document.close(); }"
             + report_script(marker, "{opened: !!w, title: w && w.document.title}"))
    if driver.user:
        write += " if (w) { w.print(); w.close(); }" + report_script(printed, "window.sheet.closed")
    add_control(driver, "print-sheet", "button", {}, write)
    press(driver, "print-sheet")
    # The page waits for the dialog (its report may wait with it).
    path = driver.user.print_to_file() if driver.user else None
    seen = driver.wait_report(marker, 20, "the blank window")
    expect(seen == {"opened": True, "title": "Invoice 7"}, f"the print window was {seen}")
    if not driver.user:
        value(driver, "window.sheet.close()")
        return
    closed = driver.wait_report(printed, 20, "the page after printing")
    expect(closed is True, f"the print window after printing: closed={closed}")
    with open(path, "rb") as f:
        expect(f.read(5) == b"%PDF-", f"{path} is no PDF")
    windows_settle(driver, 1, "the print window to close")


def print_main_window(driver):
    if not driver.user:
        return  # the system's print dialog needs someone to answer it
    printed = f"printed{time.monotonic_ns()}"
    add_control(driver, "print-page", "button", {}, "window.print();" + report_script(printed, "location.pathname"))
    press(driver, "print-page")
    path = driver.user.print_to_file()
    expect(driver.wait_report(printed, 20, "the page after printing") == "/login", "the page left while printing")
    with open(path, "rb") as f:
        expect(f.read(5) == b"%PDF-", f"{path} is no PDF")


def foreign_page_in_a_new_window(driver):
    address = f"{driver.foreign_origin}/outside?via=open{time.monotonic_ns()}"
    marker = f"f{time.monotonic_ns()}"
    add_control(driver, "open-foreign", "button", {},
                f"const w = window.open({json.dumps(address)});" + report_script(marker, "w === null"))
    press(driver, "open-foreign")
    expect(driver.wait_report(marker, 20, "window.open's answer") is True, "window.open gave the page a window")
    time.sleep(SETTLE)
    expect([r for r in paths(driver, "/outside") if "via=open" in r.get("query", "")] == [],
           "the program itself asked the foreign host for the page")
    expect(where(driver).startswith("/login?table="), f"the main window left for {where(driver)}")
    windows_settle(driver, 1, "no window besides the main one")
    opened_address(driver, address)


def closing_asks_the_page(driver):
    if not driver.user:
        return  # only a person closes the window
    typed = "Bella, 4 kg"
    asked = f"asked{time.monotonic_ns()}"
    # The page says when it is asked, on a channel that does not wait for it.
    value(driver, "(document.querySelector('input').id = 'unsaved',"
                  " window.keep = e => { navigator.sendBeacon('/control/report',"
                  f" JSON.stringify({{m: '{asked}', v: true}})); e.preventDefault(); e.returnValue = ''; }},"
                  " addEventListener('beforeunload', window.keep))")
    # A page is asked to keep the user only once the user has worked in it.
    driver.user.click("unsaved")
    driver.user.type(typed)
    wait(lambda: value(driver, "document.getElementById('unsaved').value") == {"ok": typed}, 10, "the typing")
    driver.user.close_window()
    expect(driver.wait_report(asked, 20, "the page to be asked") is True, "the page was not asked")
    driver.user.answer_page(leave=False)
    kept = value(driver, "document.getElementById('unsaved').value")
    expect(kept == {"ok": typed}, f"after staying, the form holds {kept}")
    # The next rows leave the page without being asked.
    value(driver, "removeEventListener('beforeunload', window.keep)")


ROWS = [
    ("a call over the custom scheme", call_over_the_scheme),
    ("a call the permissions refuse", refused_call),
    ("calls over the message channel once the scheme failed", calls_over_messages),
    ("events need a grant the hosted application lacks", events_need_a_grant),
    ("a link of the hosted application stays in the window", same_host_link),
    ("a link to another host goes to the system", foreign_link),
    ("a script's navigation to another host goes to the system, unasked", script_navigation_to_another_host),
    ("an attachment is downloaded and the page keeps what was typed", attachment),
    ("a same-host PDF shown inline is downloaded and the page keeps what was typed", same_host_inline_pdf),
    ("a page that cannot be reached shows the screen and comes back", offline_screen_and_return),
    ("closing the window asks the page, and the window stays when the user stays", closing_asks_the_page),
    ("a same-host link in a new window opens a window and the application stays", same_host_link_in_a_new_window),
    ("a page opened by script is a window of the program that window.close() closes", a_page_in_a_window_of_its_own),
    ("the print pattern: a blank window written, printed and closed", print_popup),
    ("window.print() in the main window prints", print_main_window),
    ("a page of another host opened by script goes to the system", foreign_page_in_a_new_window),
]


def play(driver, rows=None):
    """Plays every row, each on a fresh page; returns (name, None or what went wrong)."""
    results = []
    for i, (name, row) in enumerate(rows or ROWS):
        try:
            fresh_page(driver, i)
            row(driver)
            results.append((name, None))
        except AssertionError as e:
            results.append((name, str(e)))
    return results
