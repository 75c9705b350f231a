"""Writing the simulated boards' state file from a test as the library writes it: under its lock,
so that no exchange reads the file between its truncation and its new text."""
import fcntl


def write_locked(path, text):
    """Replaces the file's content with `text` (str or bytes) under the library's lock."""
    data = text.encode() if isinstance(text, str) else text
    with open(path, "r+b") as file:
        fcntl.flock(file, fcntl.LOCK_EX)
        file.write(data)
        file.truncate()
        file.flush()
