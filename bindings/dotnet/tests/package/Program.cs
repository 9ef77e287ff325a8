// The host of the package test: where the native library came from, then
// every device that answers, by FindAsync, one line each.
using System;
using Varnholt;

static class Program
{
    static int Main()
    {
        using (var finder = new DeviceFinder(10220)) {
            Console.WriteLine("library " + (VarnholtLibrary.LoadedFrom ?? "(the loader's search)"));
            FindResult result = finder.FindAsync().GetAwaiter().GetResult();
            foreach (Device device in result)
                Console.WriteLine("device " + device.PhysicalAddress + " " + device.IPAddress + " " +
                                  DeviceText.ForTerminal(device.Name));
            Console.WriteLine("end " + result.End + (result.Complete ? " complete" : " incomplete"));
            return result.Complete ? 0 : 1;
        }
    }
}
