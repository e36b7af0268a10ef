// One arrival on the model, provisioned on a library thread while a .NET listener of the .NET
// binding receives its texts, under Mono. The kind: none (no listener), plain (keeps the text),
// tracing (formats it into System.Diagnostics.Trace, written to a file), raises (the listener
// throws, and the binding reports the exception through System.Diagnostics.Trace). Built and run
// by bench/stacks/run, which preloads the stack painter; compiled with the binding's test
// machine (bindings/dotnet/tests/Machine.cs).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using Ostrel.Tests;

namespace Ostrel.Stacks
{
    internal sealed class Quiet : INotificationCallback
    {
        public void DefaultDeviceChanged(string deviceId) { }
        public void SpeakerTypeChangedInRegistry(string regPath, FormFactor newFormFactor) { }
        public void DeviceAdded(string deviceId) { }
    }

    internal static class Program
    {
        private static int Main(string[] arguments)
        {
            string kind = arguments[0];
            var received = new List<string>();
            Trace.Listeners.Clear();
            Trace.Listeners.Add(new TextWriterTraceListener(Path.Combine(Path.GetTempPath(), "ostrel-stacks-" + kind + ".log")));
            Trace.AutoFlush = true;
            Action<string> listener = text =>
            {
                lock (received) received.Add(text);
                if (kind == "tracing") Trace.WriteLine(string.Format("{0:o} ostrel: {1}", DateTime.Now, text));
                if (kind == "raises") throw new InvalidOperationException("a listener that fails: " + text);
            };

            var machine = new Machine();
            const string guid = "{5EED0000-0000-0000-0000-000000000002}";
            string properties = Names.RenderKey + guid + "\\Properties";
            machine.LoadReg("[HKEY_LOCAL_MACHINE\\" + properties.Replace("\\", "\\") + "]\n\"" + Names.HardwareIdProperty +
                            "\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&SUBSYS_103C3059\"\n\"" + Names.MarkerValue + "\"=dword:00000001\n");
            machine.AddFile(machine.CommonAppData() + "\\Zelvar Labs\\APO\\presets_103C3059.xml");
            machine.AddFile(machine.CommonAppData() + "\\Zelvar Labs\\APO\\presets_103C3059_81.xml");
            if (kind != "none") Library.SetTraceListener(listener);
            bool done;
            using (var service = new AudioNotify(new Quiet(), Names.ApoRoot + guid, true, false))
            {
                machine.AddEndpoint(guid, true);
                machine.WaitForNotifications();
                done = Wait.For(() => machine.ReadString(properties, Names.PresetPathValue) != null);
            }
            Library.SetTraceListener(null);
            machine.Release();
            int count;
            lock (received) count = received.Count;
            Console.WriteLine("dotnet {0}: {1}, {2} texts", kind, done ? "provisioned" : "NOT PROVISIONED", count);
            return done ? 0 : 1;
        }
    }
}
