// A host program using the README's declarations (class Mirdane, extracted from README.md) on
// the simulated library with boards 0:1 and 1:2 present.
using System;
using System.Linq;

static class Program
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        Console.Error.WriteLine("FAILED: " + what);
        failures++;
    }

    static string Bytes(byte[] values) => string.Join(",", values);

    static int Main()
    {
        IntPtr five = Mirdane.openMirdane(IntPtr.Zero, 0, 1);
        Check(five != IntPtr.Zero, "openMirdane(0, 1) gives a handle");
        Check(Mirdane.openMirdane(IntPtr.Zero, 0, 1) == five, "opening 0:1 again gives its handle");

        Check(Mirdane.writeRelayOutput(five, 0, 1, 3, 1) == 0, "writeRelayOutput(0:1, 3, on)");
        var states = new byte[] { 9, 9, 9, 9, 9 };
        Check(Mirdane.readRelayData(five, 0, 1, states, 5) == 0, "readRelayData(0:1)");
        Check(Bytes(states) == "0,0,1,0,0", "0:1 reads back output 3 on: " + Bytes(states));

        // [In, Out]: the library's normalisation comes back into the array.
        var values = new byte[] { 0, 7, 0, 0, 2 };
        Check(Mirdane.writeRelayOutputAll(five, 0, 1, values, 5) == 0, "writeRelayOutputAll(0:1)");
        Check(Bytes(values) == "0,1,0,0,1", "values normalised in place: " + Bytes(values));
        Check(Mirdane.readRelayData(five, 0, 1, states, 5) == 0 && Bytes(states) == "0,1,0,0,1",
              "0:1 reads back what was set: " + Bytes(states));

        IntPtr nine = Mirdane.openMirdane(IntPtr.Zero, 1, 2);
        Check(nine != IntPtr.Zero && nine != five, "openMirdane(1, 2) gives its own handle");
        var nineValues = Enumerable.Range(0, 9).Select(i => (byte)(i % 2)).ToArray();
        Check(Mirdane.writeRelayOutputAll(nine, 1, 2, nineValues, 9) == 0, "writeRelayOutputAll(1:2)");
        var nineStates = new byte[9];
        Check(Mirdane.readRelayData(nine, 1, 2, nineStates, 9) == 0, "readRelayData(1:2)");
        Check(Bytes(nineStates) == "0,1,0,1,0,1,0,1,0", "1:2 reads back: " + Bytes(nineStates));
        Check(Mirdane.writeRelayOutput(nine, 1, 2, 10, 1) == -1, "output 10 of 1:2 is refused");

        Check(Mirdane.closeMirdane(five, 0, 1) == 0, "closeMirdane(0:1)");
        Check(Mirdane.closeMirdane(five, 0, 1) == -1, "closing 0:1 twice is refused");
        Check(Mirdane.writeRelayOutput(five, 0, 1, 1, 1) == -1, "a closed handle is refused");
        Check(Mirdane.closeMirdane(nine, 1, 2) == 0, "closeMirdane(1:2)");

        Check(Mirdane.openMirdane(IntPtr.Zero, 0, 2) == IntPtr.Zero, "absent board 0:2 gives NULL");
        Check(Mirdane.openMirdane(IntPtr.Zero, 1, 5) == IntPtr.Zero, "absent board 1:5 gives NULL");
        Check(Mirdane.openMirdane(IntPtr.Zero, 2, 1) == IntPtr.Zero, "series 2 gives NULL");

        if (failures == 0) Console.WriteLine("all checks passed");
        return failures == 0 ? 0 : 1;
    }
}
