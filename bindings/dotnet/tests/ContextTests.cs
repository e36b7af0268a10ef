using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Threading;
using NUnit.Framework;

namespace Ostrel.Tests
{
    // A UI thread's context, as a test has it: one thread that runs what is posted, in order,
    // and that the test may hold still.
    internal sealed class LoopContext : SynchronizationContext, IDisposable
    {
        private readonly BlockingCollection<Action> queue = new BlockingCollection<Action>();
        private readonly ManualResetEventSlim running = new ManualResetEventSlim(true);
        private readonly Thread thread;
        private int posted;

        internal LoopContext()
        {
            thread = new Thread(() =>
            {
                SetSynchronizationContext(this);
                foreach (Action each in queue.GetConsumingEnumerable())
                {
                    running.Wait();
                    each();
                }
            });
            thread.Start();
        }

        internal int ThreadId { get { return thread.ManagedThreadId; } }
        internal int Posted { get { return Volatile.Read(ref posted); } }

        internal void Hold() { running.Reset(); }
        internal void Go() { running.Set(); }

        public override void Post(SendOrPostCallback d, object state)
        {
            Interlocked.Increment(ref posted);
            queue.Add(() => d(state));
        }

        public override void Send(SendOrPostCallback d, object state) { throw new NotSupportedException(); }

        // Runs `action` on the loop after everything posted so far, and waits for it.
        internal void Run(Action action)
        {
            using (ManualResetEventSlim done = new ManualResetEventSlim())
            {
                queue.Add(() => { action(); done.Set(); });
                if (!done.Wait(Ostrel.Tests.Wait.PatienceMs)) throw new TimeoutException("the loop did not run");
            }
        }

        public void Dispose()
        {
            Go();
            queue.CompleteAdding();
            thread.Join();
        }
    }

    [TestFixture]
    public class ContextTests : MachineTest
    {
        [Test]
        public void CallbacksRunOnTheGivenContext()
        {
            Endpoint own = M.AddEndpoint("{F1A1A1A1-0000-4000-8000-000000000001}", false);
            Endpoint other = M.AddEndpoint("{F1B1B1B1-0000-4000-8000-000000000002}", false);
            using (LoopContext loop = new LoopContext())
            {
                Recorder r = new Recorder();
                using (new AudioNotify(r, own.ApoPath, true, false, loop))
                {
                    M.SetDefault(0, own.DeviceId);
                    M.SetDefault(0, other.DeviceId);
                    Assert.IsTrue(r.WaitFor(2));
                    Assert.AreEqual(loop.ThreadId, r[0].Thread);
                    Assert.AreEqual(loop.ThreadId, r[1].Thread);
                    Assert.AreEqual(own.DeviceId, r[0].Text);
                    Assert.AreEqual(other.DeviceId, r[1].Text);
                }
            }
        }

        // Calls posted but not yet run when Dispose returns never reach the host.
        [Test]
        public void PostedCallbacksAreDroppedByDispose()
        {
            Endpoint own = M.AddEndpoint("{F2A2A2A2-0000-4000-8000-000000000001}", false);
            using (LoopContext loop = new LoopContext())
            {
                Recorder r = new Recorder();
                AudioNotify service = new AudioNotify(r, own.ApoPath, true, false, loop);
                loop.Hold();
                M.SetDefault(0, own.DeviceId);
                M.WaitForNotifications();
                Assert.AreEqual(1, loop.Posted);
                service.Dispose();
                loop.Go();
                loop.Run(() => { });
                Assert.AreEqual(0, r.Entered);
            }
        }

        // On the context the host may dispose of the service from inside its callback, as a UI
        // handler would.
        [Test]
        public void DisposeFromInsideAPostedCallback()
        {
            Endpoint own = M.AddEndpoint("{F3A3A3A3-0000-4000-8000-000000000001}", false);
            Endpoint other = M.AddEndpoint("{F3B3B3B3-0000-4000-8000-000000000002}", false);
            using (LoopContext loop = new LoopContext())
            {
                Recorder r = new Recorder();
                AudioNotify service = new AudioNotify(r, own.ApoPath, true, false, loop);
                r.During = call => service.Dispose();
                loop.Hold();
                M.SetDefault(0, own.DeviceId);
                M.SetDefault(0, other.DeviceId);
                M.WaitForNotifications();
                loop.Go();
                loop.Run(() => { });
                Assert.AreEqual(1, r.Entered);
                Assert.AreEqual(1, r.Returned);
                Assert.Throws<ObjectDisposedException>(() => service.SetupConfigFiles());
            }
        }
    }

    [TestFixture]
    public class TraceTests : MachineTest
    {
        // The texts reach the listener set now, also on the host's own thread inside a call; a
        // replaced listener gets nothing more, and none discards them.
        [Test]
        public void TextsReachTheListenerSetNow()
        {
            Endpoint first = new Endpoint("{F4A4A4A4-0000-4000-8000-000000000001}");
            Endpoint second = new Endpoint("{F4B4B4B4-0000-4000-8000-000000000002}");
            TraceLog a = new TraceLog();
            TraceLog b = new TraceLog();

            Library.SetTraceListener(a.Listen);
            new AudioNotify(null, first.ApoPath, false, false).Dispose();
            Assert.AreEqual(HostThread, a.ThreadOf("AudioNotify, reg path is " + first.ApoPath));

            Library.SetTraceListener(b.Listen);
            int count = a.Count;
            new AudioNotify(null, second.ApoPath, false, false).Dispose();
            Assert.IsTrue(b.Has("AudioNotify, reg path is " + second.ApoPath));
            Assert.AreEqual(count, a.Count);

            Library.SetTraceListener(null);
            count = b.Count;
            new AudioNotify(null, first.ApoPath, false, false).Dispose();
            Assert.AreEqual(count, b.Count);
        }

        // A listener that throws is reported; one that sets the listener or shuts a service down
        // is refused (either would wait for itself), one that queries is answered.
        [Test]
        public void AListenerThatThrowsOrCallsTheLibrary()
        {
            Endpoint e = new Endpoint("{F5A5A5A5-0000-4000-8000-000000000001}");
            List<Exception> refused = new List<Exception>();
            List<string> answered = new List<string>();
            AudioNotify watched = new AudioNotify(null, e.ApoPath, false, false);
            Library.SetTraceListener(text =>
            {
                try { Library.SetTraceListener(null); } catch (Exception x) { refused.Add(x); }
                try { watched.Dispose(); } catch (Exception x) { refused.Add(x); }
                answered.Add(watched.RegistryPath);
                throw new FormatException("listener's fault");
            });
            new AudioNotify(null, e.ApoPath, false, false).Dispose();
            Library.SetTraceListener(null);
            watched.Dispose();
            Assert.IsTrue(refused.Count >= 2);
            foreach (Exception x in refused) Assert.IsInstanceOf<InvalidOperationException>(x);
            Assert.Greater(answered.Count, 0);
            foreach (string path in answered) Assert.AreEqual(e.ApoPath, path);
            Assert.AreEqual(answered.Count, Reported.Count);
            Assert.AreEqual("TraceListener", Reported[0].Callback);
            Assert.IsInstanceOf<FormatException>(Reported[0].Exception);
        }
    }
}
