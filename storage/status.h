/* Status codes and the message callback shared by the entries of gmmsig that a host process uses
 * (bindings, servers): those entries never print to the process streams and never end the
 * process; they return one of these codes and hand their texts to a callback.
 */
#ifndef GMMSIG_STORAGE_STATUS_H
#define GMMSIG_STORAGE_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Success. */
#define GMMSIG_OK 0
/* The call was refused: an argument it cannot work with (null, out of range); nothing changed. */
#define GMMSIG_REJECTED (-1)
/* Memory ran out; the call released what it had taken (each entry documents what it leaves). */
#define GMMSIG_OUT_OF_MEMORY (-3)
/* An input or output stream failed (read or write error); each entry documents what it leaves. */
#define GMMSIG_IO_ERROR (-4)
/* The caller asked the call to stop before it was done; each entry documents what it leaves. */
#define GMMSIG_STOPPED (-5)

/* Receives one text the library would otherwise print, exactly as it would be printed (line
 * breaks included), and the caller's pointer. A null callback discards the texts. The text is only
 * valid during the call. */
typedef void (*gmmsig_message_fn)(void *user, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_STORAGE_STATUS_H */
