"""Case tables that both backends must agree on, for the Linux end-to-end tests and the Windows
tests on the stand-in runtime. Addresses are templates: {hosted} is the hosted application's
origin, {foreign} another host's, {local} the shell's own local origin, {hosted_name} the hosted
application's host name alone and {hosted_other_web} its origin in the other web scheme (http for
an application served over https)."""

# Where a navigation of the window may go: (what, address, followed, handed to the system opener).
NAVIGATIONS = [
    ("the hosted host", "{hosted}/links", True, False),
    ("another host", "{foreign}/outside?from=quillmate", False, True),
    ("the shell's own local origin", "{local}/index.html", False, True),
    # A document without a host belongs to whoever sent the window there (about:blank takes that
    # page's origin, data: has none, blob: names the origin that made it): only the hosted
    # application's own blob stays, and none is something a browser could open.
    ("a blank page", "about:blank", False, False),
    ("a data document", "data:text/html,<p>hi</p>", False, False),
    ("a blob of another host", "blob:{foreign}/6f1c0d4e-1b7a-4c1e-9d0a-2f0b8e1c3a5d", False, False),
    ("a blob of the hosted application", "blob:{hosted}/6f1c0d4e-1b7a-4c1e-9d0a-2f0b8e1c3a5d", True, False),
    ("a file share", "file://server/share/report.pdf", False, False),
    ("a host with a brace", "http://a{b.example/x", False, True),
]

# The hosted host in a scheme other than the application's: only the application's own origin
# stays in the window. The other web scheme goes to the browser like a foreign page; the rest
# (a file share that may send the user's credentials, a socket, a transfer) goes nowhere.
HOSTED_HOST_ELSEWHERE = [
    ("the hosted host in the other web scheme", "{hosted_other_web}/links", False, True),
    ("the hosted host as a file share", "file://{hosted_name}/share/report.pdf", False, False),
    ("the hosted host as a web socket", "ws://{hosted_name}/socket", False, False),
    ("the hosted host over ftp", "ftp://{hosted_name}/file", False, False),
]

# What a request for a new window of a hosted page does; the page that asked stays:
# (what, address, a window of the program opens, handed to the system opener).
NEW_WINDOWS = [
    ("window.open('') and print windows", "about:blank", True, False),
    ("a popup the engine blocked", "about:blank#blocked", False, False),
    ("a blob document", "blob:{hosted}/6f1c0d4e-1b7a-4c1e-9d0a-2f0b8e1c3a5d", False, False),
    ("a data document", "data:text/html,<p>hi</p>", False, False),
    ("a page of the hosted host", "{hosted}/popup?m=new-window", True, False),
    ("a page of another host", "{foreign}/blank-target", False, True),
    ("a file share", "file://server/share/report.pdf", False, False),
]
