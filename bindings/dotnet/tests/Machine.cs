using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Ostrel.Tests
{
    // The C machine fixture (testing/c_machine/c_machine.h) of the model build: a fresh machine
    // per test, which must end clean. Its texts are narrow; Mono passes them as UTF-8, which is
    // what its .reg loader reads.
    internal static class CMachine
    {
        private const string Library = "ostrel_c_machine";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern IntPtr c_machine_create();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int c_machine_release(IntPtr machine);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int c_machine_load_reg(IntPtr machine, [MarshalAs(UnmanagedType.LPStr)] string text);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void c_machine_add_render_endpoint(IntPtr machine, [MarshalAs(UnmanagedType.LPStr)] string guid, int notify);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int c_machine_set_default_render_endpoint(IntPtr machine, int role, [MarshalAs(UnmanagedType.LPStr)] string deviceId);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int c_machine_wait_for_notifications(IntPtr machine);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int c_machine_fail_audio_method(IntPtr machine, [MarshalAs(UnmanagedType.LPStr)] string method, int n);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void c_machine_set_apo_endpoint(IntPtr machine, [MarshalAs(UnmanagedType.LPStr)] string registryPath, int headset);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern void c_machine_set_apo_headset(IntPtr machine, int headset);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int c_machine_add_file(IntPtr machine, [MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int c_machine_common_app_data(IntPtr machine, StringBuilder buffer, UIntPtr size);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int c_machine_read_string(IntPtr machine, [MarshalAs(UnmanagedType.LPStr)] string key, [MarshalAs(UnmanagedType.LPStr)] string name, StringBuilder buffer, UIntPtr size);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] internal static extern int c_machine_read_dword(IntPtr machine, [MarshalAs(UnmanagedType.LPStr)] string key, [MarshalAs(UnmanagedType.LPStr)] string name, out UIntPtr value);
    }

    // A machine's names, as the C interface test spells them.
    internal static class Names
    {
        internal const string DevicePrefix = "{0.0.0.00000000}.";
        internal const string RenderKey = @"Software\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\";
        internal const string ApoRoot = @"Software\Zelvar Labs\APO\";
        internal const string SpeakerValue = "{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9";
        internal const string HeadphoneMode = "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4";
        internal const string InternalMode = "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6";
        internal const string FormFactorProperty = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0";
        internal const string HardwareIdProperty = "{b3f8fa53-0004-438e-9003-51a46e139bfc},2";
        internal const string PresetPathValue = "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2";
        internal const string MarkerValue = "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4";
    }

    internal sealed class Endpoint
    {
        internal Endpoint(string guid)
        {
            Guid = guid;
            DeviceId = Names.DevicePrefix + guid;
            ApoPath = Names.ApoRoot + guid;
        }

        internal string Guid { get; private set; }
        internal string DeviceId { get; private set; }
        // Its APO settings path, as long as its properties name none.
        internal string ApoPath { get; private set; }
    }

    // A fresh machine, with COM on the test's thread.
    internal sealed class Machine
    {
        internal readonly IntPtr Handle;

        internal Machine() { Handle = CMachine.c_machine_create(); }

        internal bool Release() { return CMachine.c_machine_release(Handle) == 1; }

        // Registry text after the .reg header; a key's backslashes as they are in .reg text.
        internal void LoadReg(string text)
        {
            if (CMachine.c_machine_load_reg(Handle, "Windows Registry Editor Version 5.00\n\n" + text) != 1)
                throw new InvalidOperationException("the machine did not take the registry text:\n" + text);
        }

        internal Endpoint AddEndpoint(string guid, bool notify)
        {
            CMachine.c_machine_add_render_endpoint(Handle, guid, notify ? 1 : 0);
            return new Endpoint(guid);
        }

        internal void SetDefault(int role, string deviceId)
        {
            if (CMachine.c_machine_set_default_render_endpoint(Handle, role, deviceId) != 1)
                throw new InvalidOperationException("no default endpoint " + deviceId);
        }

        internal void WaitForNotifications()
        {
            if (CMachine.c_machine_wait_for_notifications(Handle) != 1) throw new TimeoutException("notifications still queued");
        }

        internal void FailAudioMethod(string method, int n)
        {
            if (CMachine.c_machine_fail_audio_method(Handle, method, n) != 1) throw new InvalidOperationException(method);
        }

        internal void GiveCodec(Endpoint e)
        {
            LoadReg("[HKEY_LOCAL_MACHINE\\" + Names.RenderKey + e.Guid + "\\Properties]\n\"" + Names.HardwareIdProperty +
                    "\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA2211\"\n");
        }

        internal void SetSpeakerValue(string apoPath, uint value)
        {
            LoadReg("[HKEY_LOCAL_MACHINE\\" + apoPath + "]\n\"" + Names.SpeakerValue + "\"=dword:" + value.ToString("x8") + "\n");
        }

        internal void SetDword(string key, string name, uint value)
        {
            LoadReg("[HKEY_LOCAL_MACHINE\\" + key + "]\n\"" + name + "\"=dword:" + value.ToString("x8") + "\n");
        }

        internal string CommonAppData()
        {
            StringBuilder buffer = new StringBuilder(1024);
            if (CMachine.c_machine_common_app_data(Handle, buffer, new UIntPtr(1024)) != 1) throw new InvalidOperationException();
            return buffer.ToString();
        }

        internal void AddFile(string path)
        {
            if (CMachine.c_machine_add_file(Handle, path) != 1) throw new InvalidOperationException(path);
        }

        internal string ReadString(string key, string name)
        {
            StringBuilder buffer = new StringBuilder(1024);
            return CMachine.c_machine_read_string(Handle, key, name, buffer, new UIntPtr(1024)) == 1 ? buffer.ToString() : null;
        }

        internal uint? ReadDword(string key, string name)
        {
            UIntPtr value;
            return CMachine.c_machine_read_dword(Handle, key, name, out value) == 1 ? (uint?)value.ToUInt32() : null;
        }
    }

    // Bounded waits, so that a hang fails instead of stalling the run.
    internal static class Wait
    {
        internal const int PatienceMs = 5000;

        internal static bool For(Func<bool> condition)
        {
            DateTime end = DateTime.UtcNow.AddMilliseconds(PatienceMs);
            while (!condition())
            {
                if (DateTime.UtcNow > end) return false;
                Thread.Sleep(5);
            }
            return true;
        }
    }
}
