using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Varnholt.Interop
{
    /// <summary>
    /// An instance of the library. Its release stops the worker and then
    /// closes the instance (Varnholt_Stop, Varnholt_Close), so a handle that
    /// is never disposed is still closed by its finalizer. It keeps every
    /// callback registered on it alive until then: the library may call a
    /// callback up to the end of Close, and a collected delegate would be a
    /// jump into freed code. Handles still open when the process exits are
    /// released then, before the runtime shuts down.
    /// </summary>
    public sealed class VarnholtHandle : SafeHandle
    {
        readonly List<HostCallback> callbacks = new List<HostCallback>();

        // Every open handle, weakly (the finalizer must still see a
        // forgotten one). A process whose host forgot Dispose would otherwise
        // never end: at exit Mono waits without limit once an instance's
        // worker is still running.
        static readonly List<WeakReference> open = new List<WeakReference>();
        static bool exitHooked;

        /// <summary>An invalid handle, which Varnholt_Create fills.</summary>
        public VarnholtHandle() : base(IntPtr.Zero, true)
        {
        }

        /// <summary>True for the null handle.</summary>
        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        // An event that is being delivered when the callback is replaced
        // still runs the earlier delegate, so none is let go before Close.
        internal void Keep(HostCallback callback)
        {
            lock (callbacks)
                callbacks.Add(callback);
        }

        internal void Opened()
        {
            lock (open) {
                if (!exitHooked) {
                    AppDomain.CurrentDomain.ProcessExit += ReleaseOpen;
                    exitHooked = true;
                }
                open.Add(new WeakReference(this));
            }
        }

        static void ReleaseOpen(object sender, EventArgs e)
        {
            var live = new List<VarnholtHandle>();
            lock (open) {
                foreach (WeakReference entry in open) {
                    var handle = entry.Target as VarnholtHandle;
                    if (handle != null)
                        live.Add(handle);
                }
            }
            foreach (VarnholtHandle handle in live)
                handle.Dispose();
        }

        /// <summary>Stops the worker and closes the instance.</summary>
        protected override bool ReleaseHandle()
        {
            lock (open)
                open.RemoveAll(entry => !entry.IsAlive || entry.Target == this);
            // Stop first: Close then returns once the worker has taken the
            // stop, instead of waiting 5 s and forcing it to end.
            NativeMethods.StopAndClose(handle);
            lock (callbacks)
                callbacks.Clear();
            return true;
        }
    }
}
