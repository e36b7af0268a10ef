using System;
using System.Collections.Generic;
using System.Threading;
using NUnit.Framework;

namespace Ostrel.Tests
{
    // Each test gets a fresh machine of the model, which must end clean: nothing left open, no
    // call that the model does not implement.
    public abstract class MachineTest
    {
        internal Machine M;
        internal int HostThread;
        private readonly List<CallbackExceptionEventArgs> reported = new List<CallbackExceptionEventArgs>();

        internal List<CallbackExceptionEventArgs> Reported { get { lock (reported) return new List<CallbackExceptionEventArgs>(reported); } }

        private void OnCallbackException(object sender, CallbackExceptionEventArgs e)
        {
            lock (reported) reported.Add(e);
        }

        [SetUp]
        public void MakeMachine()
        {
            M = new Machine();
            HostThread = Environment.CurrentManagedThreadId;
            Library.CallbackException += OnCallbackException;
        }

        [TearDown]
        public void EndMachine()
        {
            Library.SetTraceListener(null);
            Library.CallbackException -= OnCallbackException;
            Assert.IsTrue(M.Release(), "the machine did not end clean (see stderr)");
        }
    }

    [TestFixture]
    public class QueryTests : MachineTest
    {
        [Test]
        public void VersionIsTheHeaders()
        {
            string header = System.IO.File.ReadAllText(Environment.GetEnvironmentVariable("OSTREL_SOURCE_DIR") + "/include/ostrel/ostrel_version.h");
            Func<string, int> part = name =>
                int.Parse(System.Text.RegularExpressions.Regex.Match(header, "#define OSTREL_VERSION_" + name + " ([0-9]+)").Groups[1].Value);
            Version expected = new Version(part("MAJOR"), part("MINOR"), part("PATCH"));
            Assert.AreEqual(expected, Library.Version);
            Assert.AreEqual(expected, Library.BindingVersion);
        }

        [Test]
        public void SupportAnswersEveryQuery()
        {
            Endpoint headphones = M.AddEndpoint("{D2A2A2A2-0000-4000-8000-000000000001}", false);
            Endpoint internalSpeakers = M.AddEndpoint("{D2B2B2B2-0000-4000-8000-000000000002}", false);
            Endpoint external = M.AddEndpoint("{D2C2C2C2-0000-4000-8000-000000000003}", false);
            M.GiveCodec(headphones);
            M.SetDword(Names.RenderKey + headphones.Guid + "\\Properties", Names.FormFactorProperty, 3);
            M.SetDword(Names.RenderKey + internalSpeakers.Guid + "\\FxProperties", Names.InternalMode, 1);
            M.SetDword(Names.RenderKey + external.Guid + "\\FxProperties", Names.InternalMode, 0);

            using (AudioSupport support = new AudioSupport())
            {
                Assert.IsTrue(support.IsVendorID(headphones.ApoPath, "VEN_14F1"));
                Assert.IsFalse(support.IsVendorID(headphones.ApoPath, "VEN_111D"));
                Assert.AreEqual(headphones.Guid, support.GetEndpointGuidFromAPOEndpoint(headphones.ApoPath.ToUpperInvariant()));
                Assert.AreEqual("", support.GetEndpointGuidFromAPOEndpoint(Names.ApoRoot + "{D2D2D2D2-0000-4000-8000-000000000004}"));
                var cases = new[]
                {
                    new { Id = headphones.DeviceId, Expected = FormFactor.Headphones },
                    new { Id = internalSpeakers.DeviceId, Expected = FormFactor.InternalSpeakers },
                    new { Id = external.DeviceId, Expected = FormFactor.ExternalSpeakers },
                    new { Id = Names.DevicePrefix + "{D2D2D2D2-0000-4000-8000-000000000004}", Expected = FormFactor.NumFormFactors },
                };
                foreach (var each in cases) Assert.AreEqual(each.Expected, support.GetEndpointFormFactor(each.Id), each.Id);

                support.Dispose();
                Assert.Throws<ObjectDisposedException>(() => support.GetEndpointFormFactor(headphones.DeviceId));
                Assert.Throws<ObjectDisposedException>(() => support.IsVendorID(headphones.ApoPath, "VEN_14F1"));
            }
        }

        // A text longer than the binding's first buffer comes back whole through a second call:
        // the service's path of 1000 characters, an endpoint key of 200 (near the registry's
        // limit for a key name).
        [Test]
        public void LongTextsComeBackWhole()
        {
            string longKey = "{D3A3A3A3-0000-4000-8000-000000000001}" + new string('k', 162);
            // An endpoint key of another form than a GUID, written as it is.
            Endpoint odd = new Endpoint(longKey);
            M.LoadReg("[HKEY_LOCAL_MACHINE\\" + Names.RenderKey + longKey + "\\Properties]\n\"Value0\"=\"odd\"\n");
            string path = Names.ApoRoot + "{D3A3A3A3-0000-4000-8000-000000000001}\\";
            while (path.Length < 1000) path += (char)('a' + path.Length % 26);

            using (AudioSupport support = new AudioSupport())
                Assert.AreEqual(longKey, support.GetEndpointGuidFromAPOEndpoint(odd.ApoPath));
            using (AudioNotify service = new AudioNotify(null, path, false, false))
            {
                Assert.AreEqual(1000, service.RegistryPath.Length);
                Assert.AreEqual(path, service.RegistryPath);
            }
        }

        // Texts the library cannot take as they are are refused before they reach it; a disposed
        // object says so.
        [Test]
        public void BadArgumentsAndDisposedObjectsAreRefused()
        {
            Endpoint e = M.AddEndpoint("{D4A4A4A4-0000-4000-8000-000000000001}", false);
            Assert.Throws<ArgumentNullException>(() => new AudioNotify(null, null, false, false));
            Assert.Throws<ArgumentException>(() => new AudioNotify(null, e.ApoPath + "\0tail", false, false));
            using (AudioSupport support = new AudioSupport())
            {
                Assert.Throws<ArgumentNullException>(() => support.IsVendorID(e.ApoPath, null));
                Assert.Throws<ArgumentException>(() => support.GetEndpointGuidFromAPOEndpoint("a\0b"));
            }
            AudioNotify service = new AudioNotify(null, e.ApoPath, true, true);
            Assert.Throws<ArgumentNullException>(() => service.IsDefaultEndpoint(null));
            service.Dispose();
            service.Dispose();
            Assert.Throws<ObjectDisposedException>(() => { string unused = service.RegistryPath; });
            Assert.Throws<ObjectDisposedException>(() => service.SetupConfigFiles());
            Assert.Throws<ObjectDisposedException>(() => service.ShutdownNotifications());
        }

        // The service's own queries and the preset provisioning; after the shutdown they still
        // answer.
        [Test]
        public void ServiceAnswersItsQueriesAndProvisions()
        {
            Endpoint own = M.AddEndpoint("{D6A6A6A6-0000-4000-8000-000000000001}", false);
            Endpoint chosen = M.AddEndpoint("{D6B6B6B6-0000-4000-8000-00000000000B}", false);
            Endpoint provisioned = M.AddEndpoint("{D6C6C6C6-0000-4000-8000-000000000003}", false);
            M.SetDefault(-1, chosen.DeviceId);
            M.LoadReg("[HKEY_LOCAL_MACHINE\\" + Names.RenderKey + own.Guid + "\\FxProperties]\n\"" + Names.InternalMode + "\"=dword:00000001\n" +
                      "[HKEY_LOCAL_MACHINE\\" + Names.RenderKey + chosen.Guid + "\\FxProperties]\n\"" + Names.HeadphoneMode + "\"=dword:00000001\n" +
                      "[HKEY_LOCAL_MACHINE\\" + Names.RenderKey + provisioned.Guid + "\\Properties]\n" +
                      "\"Value0\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_103C3059&REV_1001\"\n" +
                      "\"" + Names.MarkerValue + "\"=dword:00000001\n" +
                      "[-HKEY_LOCAL_MACHINE\\" + Names.RenderKey + provisioned.Guid + "\\FxProperties]\n");
            string preset = M.CommonAppData() + "\\Zelvar Labs\\APO\\presets_103C3059.xml";
            M.AddFile(preset);

            using (AudioNotify service = new AudioNotify(null, own.ApoPath, false, false))
            {
                Assert.AreEqual(FormFactor.InternalSpeakers, service.GetEndpointFormFactor(own.ApoPath));
                Assert.AreEqual(FormFactor.Headphones, service.GetEndpointFormFactor());
                Assert.IsTrue(service.IsDefaultEndpoint(chosen.Guid.ToLowerInvariant()));
                Assert.IsFalse(service.IsDefaultEndpoint(own.Guid));
                Assert.AreEqual(own.ApoPath, service.RegistryPath);

                service.SetupConfigFiles();
                Assert.AreEqual(preset, M.ReadString(Names.RenderKey + provisioned.Guid + "\\Properties", Names.PresetPathValue));

                service.ShutdownNotifications();
                Assert.AreEqual(FormFactor.InternalSpeakers, service.GetEndpointFormFactor(own.ApoPath));
                Assert.IsTrue(service.IsDefaultEndpoint(chosen.Guid));
            }
        }

        // The second switch starts the headset watcher.
        [Test]
        public void HeadsetSwitchStartsTheHeadsetWatcher()
        {
            Endpoint own = M.AddEndpoint("{D7A7A7A7-0000-4000-8000-000000000001}", false);
            M.GiveCodec(own);
            M.SetSpeakerValue(own.ApoPath, 3);
            CMachine.c_machine_set_apo_endpoint(M.Handle, own.ApoPath, 0);
            TraceLog log = new TraceLog();
            Library.SetTraceListener(log.Listen);
            using (new AudioNotify(null, own.ApoPath, false, true))
            {
                // Its first check records "no headset" (internal speakers, 1).
                Assert.IsTrue(Wait.For(() => M.ReadDword(own.ApoPath, Names.SpeakerValue) == 1));
                CMachine.c_machine_set_apo_headset(M.Handle, 1);
                Assert.IsTrue(log.WaitFor("Headset connection change to True"));
            }
        }

        // A text with a character outside the Basic Multilingual Plane (a surrogate pair) goes to
        // the library and comes back unchanged: as the service's path, in a trace text, and in a
        // callback.
        [Test]
        public void SurrogatePairsGoAndComeBack()
        {
            string clef = char.ConvertFromUtf32(0x1D11E);
            Assert.AreEqual(2, clef.Length);
            string path = Names.ApoRoot + "Clef " + clef + " {D8A8A8A8-0000-4000-8000-000000000001}";
            M.SetSpeakerValue(path, 3);
            TraceLog log = new TraceLog();
            Library.SetTraceListener(log.Listen);
            Recorder r = new Recorder();
            using (AudioNotify service = new AudioNotify(r, path, false, false))
            {
                Assert.AreEqual(path, service.RegistryPath);
                Assert.IsTrue(log.Has("AudioNotify, reg path is " + path));
                Assert.IsTrue(log.WaitFor("Read speaker type: 3"));
                M.SetSpeakerValue(path, 2);
                Assert.IsTrue(r.WaitFor(1));
                Assert.AreEqual(path, r[0].Text);
                Assert.AreEqual(FormFactor.Headphones, r[0].FormFactor);
            }
        }
    }

    [TestFixture]
    public class CallbackTests : MachineTest
    {
        // Default-device changes, arrivals and speaker-type changes reach the host on threads
        // other than its own; after the shutdown nothing more comes.
        [Test]
        public void CallbacksComeOnLibraryThreadsUntilTheShutdown()
        {
            Endpoint own = M.AddEndpoint("{E1A1A1A1-0000-4000-8000-000000000001}", false);
            Endpoint arriving = new Endpoint("{E1B1B1B1-0000-4000-8000-000000000002}");
            M.SetSpeakerValue(own.ApoPath, 3);
            TraceLog log = new TraceLog();
            Library.SetTraceListener(log.Listen);
            Recorder r = new Recorder();
            using (AudioNotify service = new AudioNotify(r, own.ApoPath, true, false))
            {
                Assert.IsTrue(log.WaitFor("Read speaker type: 3"));
                M.SetDefault(0, own.DeviceId);
                Assert.IsTrue(r.WaitFor(1));
                M.AddEndpoint(arriving.Guid, true);
                Assert.IsTrue(r.WaitFor(2));
                // The arrival's provisioning runs on a thread of its own (a small stack) 600 ms
                // later, and traces there.
                Assert.IsTrue(log.WaitFor("InitRegistry for device " + arriving.DeviceId));
                M.SetSpeakerValue(own.ApoPath, 2);
                Assert.IsTrue(r.WaitFor(3));

                Assert.AreEqual("D", r[0].What);
                Assert.AreEqual(own.DeviceId, r[0].Text);
                Assert.AreEqual("A", r[1].What);
                Assert.AreEqual(arriving.DeviceId, r[1].Text);
                Assert.AreEqual("S", r[2].What);
                Assert.AreEqual(own.ApoPath, r[2].Text);
                Assert.AreEqual(FormFactor.Headphones, r[2].FormFactor);
                for (int i = 0; i < 3; ++i) Assert.AreNotEqual(HostThread, r[i].Thread);

                service.ShutdownNotifications();
                M.SetDefault(0, arriving.DeviceId);
                M.WaitForNotifications();
                M.SetSpeakerValue(own.ApoPath, 1);
                Thread.Sleep(300);
                Assert.AreEqual(3, r.Entered);
                Assert.IsTrue(service.IsDefaultEndpoint(arriving.Guid));
            }
        }

        // A callback still running when the host disposes of the service has returned before
        // Dispose does: also when the platform cannot be asked to stop and the service only
        // silences its client.
        [TestCase(false)]
        [TestCase(true)]
        public void DisposeWaitsForTheRunningCallback(bool unregistrationFails)
        {
            Endpoint own = M.AddEndpoint("{E2A2A2A2-0000-4000-8000-000000000001}", false);
            Recorder r = new Recorder { HoldMs = 500 };
            AudioNotify service = new AudioNotify(r, own.ApoPath, true, false);
            if (unregistrationFails) M.FailAudioMethod("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", 1);
            M.SetDefault(0, own.DeviceId);
            Assert.IsTrue(r.WaitFor(1));
            service.Dispose();
            Assert.AreEqual(1, r.Returned);
            M.WaitForNotifications();
        }

        // While a thread of the test changes the default device as fast as it can, no callback
        // starts once Dispose has returned.
        [Test]
        public void NoCallbackAfterDisposeReturns()
        {
            Endpoint a = M.AddEndpoint("{E3A3A3A3-0000-4000-8000-000000000001}", false);
            Endpoint b = M.AddEndpoint("{E3B3B3B3-0000-4000-8000-000000000002}", false);
            for (int round = 0; round < 5; ++round)
            {
                int disposed = 0;
                int late = 0;
                Recorder r = new Recorder();
                r.During = call => { if (Volatile.Read(ref disposed) != 0) Interlocked.Increment(ref late); };
                AudioNotify service = new AudioNotify(r, a.ApoPath, true, false);
                bool stop = false;
                Thread storm = new Thread(() =>
                {
                    for (int i = 0; !Volatile.Read(ref stop); ++i) M.SetDefault(0, i % 2 == 0 ? a.DeviceId : b.DeviceId);
                });
                storm.Start();
                Assert.IsTrue(r.WaitFor(10));
                service.Dispose();
                Volatile.Write(ref disposed, 1);
                Thread.Sleep(50);
                Volatile.Write(ref stop, true);
                storm.Join();
                M.WaitForNotifications();
                Assert.AreEqual(0, late, "callbacks after Dispose returned");
            }
        }

        // The callback object that only the service holds, and the delegates the library calls,
        // outlive collections and finalizers that run while the callbacks keep coming.
        [Test]
        public void CallbacksSurviveCollectionsWhileTheyKeepComing()
        {
            Endpoint a = M.AddEndpoint("{E4A4A4A4-0000-4000-8000-000000000001}", false);
            Endpoint b = M.AddEndpoint("{E4B4B4B4-0000-4000-8000-000000000002}", false);
            int[] counted = new int[1];
            bool stop = false;
            Thread collector = new Thread(() =>
            {
                while (!Volatile.Read(ref stop))
                {
                    for (int i = 0; i < 1000; ++i) new object[16].GetHashCode();
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
            });
            using (AudioNotify service = new AudioNotify(new Counter(counted), a.ApoPath, true, false))
            {
                int collections = GC.CollectionCount(GC.MaxGeneration);
                collector.Start();
                // At least 100 changes, and at least 20 full collections while they come.
                int changes = 0;
                DateTime end = DateTime.UtcNow.AddMilliseconds(Wait.PatienceMs);
                while ((changes < 100 || GC.CollectionCount(GC.MaxGeneration) - collections < 20) && DateTime.UtcNow < end)
                    M.SetDefault(0, ++changes % 2 == 1 ? b.DeviceId : a.DeviceId);
                M.WaitForNotifications();
                Assert.GreaterOrEqual(GC.CollectionCount(GC.MaxGeneration) - collections, 20);
                Assert.IsTrue(Wait.For(() => Volatile.Read(ref counted[0]) == changes), "counted " + counted[0] + " of " + changes);
            }
            Volatile.Write(ref stop, true);
            collector.Join();
        }

        // A service the host dropped without disposing of it is released when it is finalized:
        // it calls the host no more, and the machine ends clean.
        [Test]
        public void ADroppedServiceIsReleasedByItsFinalizer()
        {
            Endpoint a = M.AddEndpoint("{E5A5A5A5-0000-4000-8000-000000000001}", false);
            Endpoint b = M.AddEndpoint("{E5B5B5B5-0000-4000-8000-000000000002}", false);
            int[] counted = new int[1];
            Drop(counted, a.ApoPath);
            M.SetDefault(0, a.DeviceId);
            Assert.IsTrue(Wait.For(() => Volatile.Read(ref counted[0]) == 1));
            // The collector may see a stale copy of the reference for a while: collect until
            // a change is no longer told.
            int changes = 0;
            Assert.IsTrue(Wait.For(() =>
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
                int before = Volatile.Read(ref counted[0]);
                M.SetDefault(0, ++changes % 2 == 1 ? b.DeviceId : a.DeviceId);
                M.WaitForNotifications();
                return Volatile.Read(ref counted[0]) == before;
            }));
        }

        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        private static void Drop(int[] counted, string path)
        {
            new AudioNotify(new Counter(counted), path, true, false);
        }

        // A callback that throws is reported, the library is not unwound, and the next callback
        // comes as usual.
        [Test]
        public void ACallbackThatThrowsIsReported()
        {
            Endpoint a = M.AddEndpoint("{E6A6A6A6-0000-4000-8000-000000000001}", false);
            Endpoint b = M.AddEndpoint("{E6B6B6B6-0000-4000-8000-000000000002}", false);
            Recorder r = new Recorder();
            r.During = call => { if (call.Text == a.DeviceId) throw new ApplicationException("the host's own fault"); };
            using (new AudioNotify(r, a.ApoPath, true, false))
            {
                M.SetDefault(0, a.DeviceId);
                M.SetDefault(0, b.DeviceId);
                Assert.IsTrue(r.WaitFor(2));
                Assert.AreEqual(b.DeviceId, r[1].Text);
            }
            Assert.AreEqual(1, Reported.Count);
            Assert.AreEqual("DefaultDeviceChanged", Reported[0].Callback);
            Assert.AreEqual("the host's own fault", Reported[0].Exception.Message);
        }

        // A service cannot be shut down from inside its own callback (the library would wait for
        // itself): that throws there, and the service goes on.
        [Test]
        public void ShutdownFromInsideItsOwnCallbackIsRefused()
        {
            Endpoint a = M.AddEndpoint("{E7A7A7A7-0000-4000-8000-000000000001}", false);
            Endpoint b = M.AddEndpoint("{E7B7B7B7-0000-4000-8000-000000000002}", false);
            Recorder r = new Recorder();
            AudioNotify service = null;
            List<Exception> thrown = new List<Exception>();
            r.During = call =>
            {
                try { service.Dispose(); } catch (Exception e) { lock (thrown) thrown.Add(e); }
                try { service.ShutdownNotifications(); } catch (Exception e) { lock (thrown) thrown.Add(e); }
            };
            using (service = new AudioNotify(r, a.ApoPath, true, false))
            {
                M.SetDefault(0, a.DeviceId);
                Assert.IsTrue(r.WaitFor(1));
                Assert.IsTrue(Wait.For(() => r.Returned == 1));
                r.During = null;
                M.SetDefault(0, b.DeviceId);
                Assert.IsTrue(r.WaitFor(2));
            }
            Assert.AreEqual(2, thrown.Count);
            foreach (Exception e in thrown) Assert.IsInstanceOf<InvalidOperationException>(e);
        }
    }

    // Counts the default-device changes it is told of; the service alone holds it.
    internal sealed class Counter : INotificationCallback
    {
        private readonly int[] counted;
        internal Counter(int[] counted) { this.counted = counted; }
        public void DefaultDeviceChanged(string deviceId) { Interlocked.Increment(ref counted[0]); }
        public void SpeakerTypeChangedInRegistry(string regPath, FormFactor newFormFactor) { }
        public void DeviceAdded(string deviceId) { }
    }
}
