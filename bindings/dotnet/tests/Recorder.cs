using System;
using System.Collections.Generic;
using System.Threading;

namespace Ostrel.Tests
{
    internal sealed class Call
    {
        internal string What;
        internal string Text;
        internal FormFactor FormFactor;
        internal int Thread;
    }

    // What the host is told, with the thread of each call; a call may be held in the host for a
    // while, or run an action of the test.
    internal sealed class Recorder : INotificationCallback
    {
        private readonly object gate = new object();
        private readonly List<Call> calls = new List<Call>();
        private int returned;

        internal int HoldMs;
        internal Action<Call> During;

        internal int Entered { get { lock (gate) return calls.Count; } }
        internal int Returned { get { lock (gate) return returned; } }

        internal Call this[int index] { get { lock (gate) return calls[index]; } }

        internal bool WaitFor(int count) { return Wait.For(() => Entered >= count); }

        public void DefaultDeviceChanged(string deviceId) { Record("D", deviceId, FormFactor.NumFormFactors); }
        public void SpeakerTypeChangedInRegistry(string regPath, FormFactor newFormFactor) { Record("S", regPath, newFormFactor); }
        public void DeviceAdded(string deviceId) { Record("A", deviceId, FormFactor.NumFormFactors); }

        private void Record(string what, string text, FormFactor formFactor)
        {
            Call call = new Call { What = what, Text = text, FormFactor = formFactor, Thread = Environment.CurrentManagedThreadId };
            lock (gate) calls.Add(call);
            try
            {
                if (HoldMs > 0) Thread.Sleep(HoldMs);
                if (During != null) During(call);
            }
            finally
            {
                lock (gate) ++returned;
            }
        }
    }

    // The library's trace texts, with the thread of each.
    internal sealed class TraceLog
    {
        private readonly object gate = new object();
        private readonly List<KeyValuePair<string, int>> texts = new List<KeyValuePair<string, int>>();

        internal void Listen(string text)
        {
            lock (gate) texts.Add(new KeyValuePair<string, int>(text, Environment.CurrentManagedThreadId));
        }

        internal int Count { get { lock (gate) return texts.Count; } }

        // The thread of the first text equal to `text`, or -1.
        internal int ThreadOf(string text)
        {
            lock (gate)
                foreach (KeyValuePair<string, int> each in texts)
                    if (each.Key == text) return each.Value;
            return -1;
        }

        internal bool Has(string text) { return ThreadOf(text) != -1; }

        internal bool WaitFor(string text) { return Wait.For(() => Has(text)); }
    }
}
