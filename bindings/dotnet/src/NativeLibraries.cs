// The two P/Invoke classes: the Linux library by its plain names and the
// 32-bit Windows DLL by its decorated stdcall names. NativeMethods picks one
// when it is first used; the runtime binds a P/Invoke method on its first
// call, so the other platform's library is never looked for.
using System;
using System.Runtime.InteropServices;

namespace Varnholt.Interop
{
    internal sealed class LinuxNativeMethods : INativeLibrary
    {
        // The SONAME: the file that the runtime package holds, and the one
        // whose binary interface this binding was written for.
        internal const string Library = "libvarnholt.so.0";

        [DllImport(Library, EntryPoint = "Varnholt_Create", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int Varnholt_Create(out VarnholtHandle handleVariable, ref CreateParams parameters);

        [DllImport(Library, EntryPoint = "Varnholt_Close", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int Varnholt_Close(ref IntPtr handleVariable);

        [DllImport(Library, EntryPoint = "Varnholt_SetCallback", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int Varnholt_SetCallback(VarnholtHandle handle, UIntPtr userValue, HostCallback callback);

        [DllImport(Library, EntryPoint = "Varnholt_Start", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int Varnholt_Start(VarnholtHandle handle);

        [DllImport(Library, EntryPoint = "Varnholt_Stop", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int Varnholt_Stop(VarnholtHandle handle);

        [DllImport(Library, EntryPoint = "Varnholt_Stop", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int Varnholt_StopRaw(IntPtr handle);

        [DllImport(Library, EntryPoint = "Varnholt_Discovery", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int Varnholt_Discovery(VarnholtHandle handle);

        [DllImport(Library, EntryPoint = "Varnholt_DiscoveryByMAC", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int Varnholt_DiscoveryByMAC(VarnholtHandle handle, [MarshalAs(UnmanagedType.LPStr)] string macText);

        // VarnholtSocket is an int on Linux.
        [DllImport(Library, EntryPoint = "VarnholtReplyACK", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int VarnholtReplyACK(VarnholtHandle handle, int socket, byte[] address);

        public int Create(out VarnholtHandle handle, ref CreateParams parameters) { return Varnholt_Create(out handle, ref parameters); }
        public int Close(ref IntPtr handle) { return Varnholt_Close(ref handle); }
        public int SetCallback(VarnholtHandle handle, UIntPtr userValue, HostCallback callback) { return Varnholt_SetCallback(handle, userValue, callback); }
        public int Start(VarnholtHandle handle) { return Varnholt_Start(handle); }
        public int Stop(VarnholtHandle handle) { return Varnholt_Stop(handle); }
        public int StopRaw(IntPtr handle) { return Varnholt_StopRaw(handle); }
        public int Discovery(VarnholtHandle handle) { return Varnholt_Discovery(handle); }
        public int DiscoveryByMAC(VarnholtHandle handle, string macText) { return Varnholt_DiscoveryByMAC(handle, macText); }
        public int ReplyACK(VarnholtHandle handle, IntPtr socket, byte[] address) { return VarnholtReplyACK(handle, socket.ToInt32(), address); }
    }

    internal sealed class Win32NativeMethods : INativeLibrary
    {
        internal const string Library = "VarnholtDll.dll";

        // The DLL exports only the decorated names: an underscore, the name,
        // '@' and the bytes of arguments (every one is 4 bytes wide here).
        [DllImport(Library, EntryPoint = "_Varnholt_Create@8", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int Varnholt_Create(out VarnholtHandle handleVariable, ref CreateParams parameters);

        [DllImport(Library, EntryPoint = "_Varnholt_Close@4", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int Varnholt_Close(ref IntPtr handleVariable);

        [DllImport(Library, EntryPoint = "_Varnholt_SetCallback@12", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int Varnholt_SetCallback(VarnholtHandle handle, UIntPtr userValue, HostCallback callback);

        [DllImport(Library, EntryPoint = "_Varnholt_Start@4", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int Varnholt_Start(VarnholtHandle handle);

        [DllImport(Library, EntryPoint = "_Varnholt_Stop@4", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int Varnholt_Stop(VarnholtHandle handle);

        [DllImport(Library, EntryPoint = "_Varnholt_Stop@4", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int Varnholt_StopRaw(IntPtr handle);

        [DllImport(Library, EntryPoint = "_Varnholt_Discovery@4", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int Varnholt_Discovery(VarnholtHandle handle);

        [DllImport(Library, EntryPoint = "_Varnholt_DiscoveryByMAC@8", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int Varnholt_DiscoveryByMAC(VarnholtHandle handle, [MarshalAs(UnmanagedType.LPStr)] string macText);

        // VarnholtSocket is a SOCKET, pointer-sized, on Windows.
        [DllImport(Library, EntryPoint = "_VarnholtReplyACK@12", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int VarnholtReplyACK(VarnholtHandle handle, IntPtr socket, byte[] address);

        // The library never starts Windows Sockets; its host does, before the
        // first Create and cleaned up after the last Close. Winsock counts
        // these calls, so one pair per instance keeps that order.
        [DllImport("ws2_32.dll", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int WSAStartup(ushort versionRequested, byte[] data);

        [DllImport("ws2_32.dll", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        static extern int WSACleanup();

        const ushort WinsockVersion = 0x0202;
        const int WsaDataBytes = 408; // WSADATA is 400 bytes in a 32-bit process

        public int Create(out VarnholtHandle handle, ref CreateParams parameters)
        {
            if (WSAStartup(WinsockVersion, new byte[WsaDataBytes]) != 0) {
                handle = new VarnholtHandle();
                return (int)ResultCode.ErrorArgument; // what Create returns without Windows Sockets
            }
            int result = Varnholt_Create(out handle, ref parameters);
            if (result != 0)
                WSACleanup();
            return result;
        }

        public int Close(ref IntPtr handle)
        {
            int result = Varnholt_Close(ref handle);
            if (result == 0)
                WSACleanup();
            return result;
        }

        public int SetCallback(VarnholtHandle handle, UIntPtr userValue, HostCallback callback) { return Varnholt_SetCallback(handle, userValue, callback); }
        public int Start(VarnholtHandle handle) { return Varnholt_Start(handle); }
        public int Stop(VarnholtHandle handle) { return Varnholt_Stop(handle); }
        public int StopRaw(IntPtr handle) { return Varnholt_StopRaw(handle); }
        public int Discovery(VarnholtHandle handle) { return Varnholt_Discovery(handle); }
        public int DiscoveryByMAC(VarnholtHandle handle, string macText) { return Varnholt_DiscoveryByMAC(handle, macText); }
        public int ReplyACK(VarnholtHandle handle, IntPtr socket, byte[] address) { return VarnholtReplyACK(handle, socket, address); }
    }
}
